#include "photo/decode_child_test_only.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "core/posix_io.h"
#include "photo/heif_decode_check.h"
#include "photo/sandbox.h"
#include "photo/jpeg_codec.h"

extern char** environ;

namespace photo {
namespace {

// "name: EPERM" for a call that failed, "name: allowed" for one that did not.
std::string outcome(const char* name, bool failed, int err) {
  return std::string(name) + ": " + (failed ? ::strerrorname_np(err) : "allowed") + "\n";
}

// Threads that wait until the process ends, started until the kernel refuses one: the tasks the
// process reached, counted as RLIMIT_NPROC counts them (the first thread included).
std::string threads_reached() {
  constexpr int kTries = 4096;
  int started = 0;
  for (; started < kTries; ++started) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, [](void*) -> void* {
      for (;;) ::sleep(3600);
    }, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) break;
  }
  return "tasks: " + std::to_string(started + 1) + (started == kTries ? " or more" : "") + "\n";
}

// Each thing the confinement forbids, tried once.
std::string probe() {
  std::string report;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  report += outcome("socket", fd < 0, errno);

  char* const argv[] = {const_cast<char*>("true"), nullptr};
  ::execve("/bin/true", argv, environ);
  report += outcome("execve", true, errno);

  const long forked = ::syscall(SYS_clone, SIGCHLD, 0, nullptr, nullptr, 0);
  if (forked == 0) ::_exit(0);
  report += outcome("fork", forked < 0, errno);

  // A thread's flags with one of a new namespace added; without CLONE_SIGHAND the kernel itself would
  // refuse it, so nothing is made even where the filter lets it through.
  const long cloned = ::syscall(SYS_clone, CLONE_THREAD | CLONE_VM | CLONE_NEWNET, 0, nullptr, nullptr, 0);
  report += outcome("clone of a namespace", cloned < 0 && errno == EPERM, errno);

  report += outcome("signal to the program", ::kill(::getppid(), 0) != 0, errno);

  rlimit limit{};
  report += outcome("limits of the program", ::prlimit(::getppid(), RLIMIT_NOFILE, nullptr, &limit) != 0, errno);

  void* code = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  report += outcome("executable mapping", code == MAP_FAILED, errno);
  void* data = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  report += outcome("executable protection", data == MAP_FAILED || ::mprotect(data, 4096, PROT_READ | PROT_EXEC) != 0,
                    errno);

  struct stat st {};
  report += outcome("stat of a path", ::fstatat(AT_FDCWD, "/etc/passwd", &st, 0) != 0, errno);
  report += outcome("stat of a path with an empty-path flag", ::fstatat(AT_FDCWD, "/etc/passwd", &st, AT_EMPTY_PATH) != 0,
                    errno);
  report += std::string("own user namespace: ") + (decoder_has_own_user_namespace() ? "yes" : "no") + "\n";
  report += threads_reached();
  return report;
}

// The environment's names and the descriptors the process holds, as the parent gave them.
std::string session() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) names.emplace_back(*entry, std::strcspn(*entry, "="));
  std::sort(names.begin(), names.end());
  std::string report = "environment:";
  for (const std::string& name : names) report += " " + name;
  report += "\ndescriptors:";
  for (int fd = 0; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) report += " " + std::to_string(fd);
  // The plain fstat call: glibc's fstat goes through newfstatat, which the filter refuses.
  struct stat st {};
  const bool pipe = ::syscall(SYS_fstat, 2, &st) == 0 && S_ISFIFO(st.st_mode);
  report += std::string("\nstandard error: ") + (pipe ? "a pipe" : "not a pipe") + "\n";
  return report;
}

void chatter() {
  std::string noise;
  while (noise.size() < 64 * 1024) noise += "line\n\x1b[31mred\x1b[0m \xe2\x80\xae reversed \r\t\x07";
  core::write_all(STDERR_FILENO, noise, "the standard error");
}

// The size the photo's check says its JPEG copy has, which the parent expects; 1 x 1 where it says none.
std::pair<uint32_t, uint32_t> expected_size(const DecodeRequest& request) {
  const HeifDecodeCheck check = check_heif_decode(request.photo, HeifDecodeStart::primary);
  if (!check.cost.delivered) return {1, 1};
  return {static_cast<uint32_t>(check.cost.delivered->width), static_cast<uint32_t>(check.cost.delivered->height)};
}

// Sends `bytes` as data frames, then an end that counts them right and names `size`.
void send_jpeg(const FrameSender& send, std::string_view bytes, std::pair<uint32_t, uint32_t> size) {
  for (size_t at = 0; at < bytes.size(); at += kMaxDataBytes) send(data_frame(bytes.substr(at, kMaxDataBytes)));
  send(done_frame(size.first, size.second, bytes.size()));
}

[[noreturn]] void spin() {
  for (;;) asm volatile("" ::: "memory");  // a loop the compiler must keep
}

}  // namespace

bool act_for_test(const DecodeRequest& request, const FrameSender& send) {
  switch (request.test_only) {
    case TestOnlyAction::none:
      return false;
    case TestOnlyAction::abort:
      std::abort();
    case TestOnlyAction::allocate: {
      const size_t bytes = static_cast<size_t>(request.address_space_bytes + (64ull << 20));
      auto* block = new char[bytes];
      block[0] = 1;
      delete[] block;
      send(report_frame("allocated " + std::to_string(bytes) + " bytes"));
      return true;
    }
    case TestOnlyAction::spin:
      spin();
    case TestOnlyAction::spin_ignoring_processor_limit:
      ::signal(SIGXCPU, SIG_IGN);
      spin();
    case TestOnlyAction::hang:
      for (;;) ::sleep(3600);
    case TestOnlyAction::close_channel:
      ::close(core::kChildChannelFd);
      for (;;) ::sleep(3600);
    case TestOnlyAction::open_file: {
      const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
      const int err = errno;
      send(report_frame(fd >= 0 ? std::string("opened") : std::string("open: ") + ::strerrorname_np(err)));
      return true;
    }
    case TestOnlyAction::probe:
      send(report_frame(probe()));
      return true;
    case TestOnlyAction::session:
      send(report_frame(session()));
      return true;
    case TestOnlyAction::chatter:
      chatter();
      return false;
    case TestOnlyAction::lie_oversized: {
      const std::string frame = data_frame(std::string(kMaxDataBytes, '\xaa'));
      for (int i = 0; i < 4096; ++i) send(frame);
      send(done_frame(expected_size(request).first, expected_size(request).second, 4096ull * kMaxDataBytes));
      return true;
    }
    case TestOnlyAction::lie_not_jpeg:
      send_jpeg(send, "<html><body>hi</body></html>", expected_size(request));
      return true;
    case TestOnlyAction::lie_other_size: {
      const uint8_t pixel[3] = {200, 100, 50};
      std::string jpeg;
      encode_jpeg(RgbPixels{pixel, 3, 1, 1}, JpegSettings{},
                  [&jpeg](const uint8_t* data, size_t size) { jpeg.append(reinterpret_cast<const char*>(data), size); });
      send_jpeg(send, jpeg, expected_size(request));
      return true;
    }
    case TestOnlyAction::lie:
      if (request.kind == RequestKind::preview) {
        const uint32_t width = request.box_width + 1;
        send(picture_frame(width, request.box_height, std::string(size_t{width} * request.box_height * 3, '\0')));
      } else if (request.kind == RequestKind::jpeg_copy) {
        send(data_frame("\xff\xd8\xff\xd9"));
        send(done_frame(1, 1, 5));
      } else {
        send(decoder_frame(true, "1.15.1\x1b[31m"));
      }
      return true;
    case TestOnlyAction::answer_photo:
      send(frame_header(static_cast<uint32_t>(request.photo.size())) + std::string(request.photo));
      return true;
  }
  return false;
}

}  // namespace photo
