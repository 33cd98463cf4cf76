// varnelo-bench channel [--mib N] [--rounds R]: throughput of the device channel for 1 MiB read replies, against a
// plain socket-pair copy of the same bytes in the same run.
//
// The channel side runs real requests ("fread" of 1,048,576 bytes) through a session whose child (this
// program started again) serves them from a bench-only binding, receiving each reply into one buffer
// as the device adapter's reads do. The baseline streams the same bytes
// from a writer process over a plain socket pair into a 1 MiB buffer.
// Prints {"mb_per_s": ..., "baseline_mb_per_s": ..., "ratio": ..., "receive_cpu_seconds_per_gb": ...,
// "baseline_receive_cpu_seconds_per_gb": ...} (MB, GB = 10^6, 10^9 bytes): the processor time of the
// receiving thread, which a busy machine disturbs far less than the rates. Each figure is the best of
// its rounds.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "bench.h"
#include "core/errors.h"
#include "device/child.h"
#include "device/session.h"

namespace {

constexpr size_t kReadBytes = 1024 * 1024;

std::string pattern_bytes() {
  std::string data(kReadBytes, '\0');
  uint32_t x = 2463534242u;
  for (auto& ch : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return data;
}

// Serves "fread" from a buffer that the loop hands back after each reply: no copy, as a binding that
// reads the phone into its recycled buffer makes none beyond the read itself.
class ReaderBinding : public wirehand::Binding {
 public:
  core::Value call(const std::string& operation, const core::ValueList& args) override {
    if (operation != "fread") throw core::ValueError("bench binding serves fread only");
    const size_t count = static_cast<size_t>(args.at(1).as_int());
    if (buffer_.size() != count) buffer_ = pattern_bytes().substr(0, count);
    return core::Value(core::Bytes{std::move(buffer_)});
  }
  void recycle(core::Value&& result) noexcept override {
    if (result.is_bytes()) buffer_ = std::move(result.as_bytes().data);
  }

 private:
  std::string buffer_;
};

// Processor seconds (user + system) of the calling thread so far.
double thread_cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

const wirehand::BindingRegistrar reader("bench-reader", [] { return std::make_unique<ReaderBinding>(); });

// Seconds for `reads` requests of 1 MiB on an open session, each reply received into one buffer as
// the adapter's reads are.
double channel_seconds(wirehand::Session& session, int reads, double* cpu = nullptr) {
  const double cpu_start = thread_cpu_seconds();
  const double start = bench::now_seconds();
  size_t total = 0;
  std::string buffer;
  for (int i = 0; i < reads; ++i) {
    wirehand::BytesTarget target{buffer, std::nullopt};
    session.call("fread", {core::Value(1), core::Value(kReadBytes)}, wirehand::Session::kDefaultTimeout, &target);
    total += target.size.value_or(0);
  }
  const double seconds = bench::now_seconds() - start;
  if (cpu != nullptr) *cpu = thread_cpu_seconds() - cpu_start;
  if (total != static_cast<size_t>(reads) * kReadBytes) throw core::RuntimeError("short reads in the channel run");
  return seconds;
}

// The baseline: a writer process that streams the same bytes over a plain socket pair. A process, like
// the device child, so that both sides pay for crossing between processes and the difference is the
// channel's own work. It is forked once, before anything large is allocated, so that copy-on-write
// does not tax the pages the channel's replies land on later.
class BaselineWriter {
 public:
  BaselineWriter() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) throw core::os_error("socketpair", errno);
    pid_ = fork();  // the bench runs no other thread here
    if (pid_ < 0) throw core::os_error("fork", errno);
    if (pid_ == 0) serve();
    close(fds_[1]);
  }
  ~BaselineWriter() {
    close(fds_[0]);  // the writer ends at the end of its socket
    waitpid(pid_, nullptr, 0);
  }

  // Seconds to receive `reads` MiB into a 1 MiB buffer, after the same warm-up as the channel's.
  double seconds(int reads, double* cpu = nullptr) {
    constexpr int kWarmUp = 8;
    const uint32_t count = static_cast<uint32_t>(reads + kWarmUp);
    if (send(fds_[0], &count, sizeof count, MSG_NOSIGNAL) != sizeof count) throw core::os_error("send", errno);
    const size_t total = count * kReadBytes;
    size_t received = 0;
    double start = bench::now_seconds();
    double cpu_start = thread_cpu_seconds();
    while (received < total) {
      if (received == kWarmUp * kReadBytes) {
        start = bench::now_seconds();
        cpu_start = thread_cpu_seconds();
      }
      const size_t want = kReadBytes - received % kReadBytes;
      const ssize_t n = recv(fds_[0], buffer_.get() + received % kReadBytes, want, 0);
      if (n <= 0) throw core::RuntimeError("short reads in the baseline run");
      received += static_cast<size_t>(n);
    }
    if (cpu != nullptr) *cpu = thread_cpu_seconds() - cpu_start;
    return bench::now_seconds() - start;
  }

 private:
  [[noreturn]] void serve() {
    close(fds_[0]);
    const std::string data = pattern_bytes();
    uint32_t count = 0;
    while (recv(fds_[1], &count, sizeof count, MSG_WAITALL) == sizeof count) {
      for (uint32_t i = 0; i < count; ++i) {
        size_t sent = 0;
        while (sent < data.size()) {
          const ssize_t n = send(fds_[1], data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) _exit(1);
          sent += static_cast<size_t>(n);
        }
      }
    }
    _exit(0);
  }

  int fds_[2] = {-1, -1};
  pid_t pid_ = -1;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kReadBytes);
};

int run_channel(const bench::Args& args) {
  const int reads = std::stoi(bench::option(args, "--mib", "64"));
  const int rounds = std::stoi(bench::option(args, "--rounds", "9"));
  BaselineWriter writer;
  wirehand::Session session("bench-reader");
  channel_seconds(session, 8);  // the child's start and first faults stay out of the figures
  // Alternate the two in short rounds and keep the best of each, so that a busy moment of the machine
  // does not fall on one side only.
  double channel = 1e30, baseline = 1e30, channel_cpu = 1e30, baseline_cpu = 1e30;
  for (int round = 0; round < rounds; ++round) {
    double cpu = 0;
    baseline = std::min(baseline, writer.seconds(reads, &cpu));
    baseline_cpu = std::min(baseline_cpu, cpu);
    channel = std::min(channel, channel_seconds(session, reads, &cpu));
    channel_cpu = std::min(channel_cpu, cpu);
  }
  session.close();
  const double mb = static_cast<double>(reads) * kReadBytes / 1e6;
  const double rate = mb / channel, base = mb / baseline;
  std::printf(
      "{\"mb_per_s\": %.1f, \"baseline_mb_per_s\": %.1f, \"ratio\": %.3f, \"receive_cpu_seconds_per_gb\": %.4f, "
      "\"baseline_receive_cpu_seconds_per_gb\": %.4f}\n",
      rate, base, rate / base, channel_cpu / (mb / 1e3), baseline_cpu / (mb / 1e3));
  return 0;
}

const bench::Registrar reg("channel", &run_channel);

}  // namespace

