// The crash test: a process running a whole transfer from the simulated phone is killed with SIGKILL at
// random moments, each time followed by a new run, then one run goes to its end. Afterwards every device
// file is present exactly once and identical to its source, every checkpoint row names outputs whose
// size and SHA-256 match the files on disk, and no temporary file of the killed runs is left.
// A second test does the same with JPEG copies on: every photo ends with one copy and one JPEG beside it.
//
// Each run is a forked child of this test process (the controller, its workers and its device children
// live there), so the kill hits a real process at any point: planning, copying, publishing, hashing or
// inside a checkpoint transaction.
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "controller_test_support.h"
#include "devsim_fixture.h"
#include "core/child_process.h"
#include "device/adapter.h"
#include "heic_fixtures.h"
#include "../support/sanitizers.h"
#include "transfer/heic.h"
#include "photo/jpeg_codec.h"

using namespace controller_test;

namespace {

using test_support::kSanitized;

// Fewer files under the sanitizers, whose runs are several times slower; the number of kills stays.
constexpr int kFiles = kSanitized ? 120 : 300;
constexpr int kKills = 20;
// Seconds after the run's start, or after its workers start.
constexpr double kLongestKillDelay = kSanitized ? 1.5 : 1.2;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Runs one whole transfer in a forked child; the child exits 0 when the run reported a clean finish in
// which exactly the files of `failing` (device paths) failed. When `copying_fd` is given, the child
// writes one byte to it as its workers start.
pid_t start_run(const std::vector<core::MediaEntry>& items, const std::string& dest,
                const copyloom::TransferOptions& options = {}, const std::set<std::string>& failing = {},
                int copying_fd = -1) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) return pid;
  int code = 3;
  try {
    const core::Cradlebay bay = cradlebay::facade();
    copyloom::TransferCallbacks callbacks;
    if (copying_fd >= 0) {
      callbacks.log_callback = [copying_fd](const std::string& line) {
        if (line.rfind("Transferring ", 0) == 0) (void)!::write(copying_fd, "c", 1);
      };
    }
    auto ctl = copyloom::TransferController::create(copyloom::DeviceAccess{bay}, items, dest, callbacks, options);
    const core::TransferSummary s = ctl->run();
    std::set<std::string> failed;
    for (const auto& f : ctl->failed_items()) failed.insert(f.path);
    const int64_t expected_failures = static_cast<int64_t>(failing.size());
    code = (s.failed == expected_failures && failed == failing && s.errors.empty() &&
            s.copied + s.skipped + expected_failures == s.total)
               ? 0
               : 1;
    if (code != 0) {
      for (const auto& e : s.errors) std::fprintf(stderr, "run error: %s\n", e.c_str());
      for (const auto& f : ctl->failed_items()) std::fprintf(stderr, "failed: %s\n", f.path.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "run threw: %s\n", e.what());
    code = 2;
  }
  core::end_all_children();
  ::_exit(code);
}

// Waits until `fd` has a byte to read or its writers are gone, at most `seconds`.
void wait_readable(int fd, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc != 0 && !(rc < 0 && errno == EINTR)) return;
  }
}

// Waits for the child at most `seconds`; kills it after that. Returns the wait status.
int wait_bounded(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "a transfer run did not end within " << seconds << " s";
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Starts kKills runs one after another and kills each with SIGKILL at a random moment of its first
// kLongestKillDelay seconds.
void kill_runs_at_random_moments(std::mt19937& rng, const std::vector<core::MediaEntry>& items, const std::string& dest,
                                 const copyloom::TransferOptions& options = {},
                                 const std::set<std::string>& failing = {}) {
  std::uniform_real_distribution<double> delays(0.0, kLongestKillDelay);
  int finished_before_kill = 0;
  for (int k = 0; k < kKills; ++k) {
    int copying[2];
    ASSERT_EQ(::pipe2(copying, O_CLOEXEC), 0);
    const pid_t pid = start_run(items, dest, options, failing, copying[1]);
    ::close(copying[1]);
    // Every other kill falls while files are being copied, however long planning takes on a busy
    // machine; the others may also fall in planning.
    if (k % 2 == 1) wait_readable(copying[0], 60);
    std::this_thread::sleep_for(std::chrono::duration<double>(delays(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(copying[0]);
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) ++finished_before_kill;
  }
  std::printf("%d of %d runs ended before their kill\n", finished_before_kill, kKills);
}

// Whether HEIC photos can be decoded here, asked in a forked child: this process forks its runs, and
// starting a child of its own would leave it a thread (the one that starts children) that a forked
// run does not have, which ThreadSanitizer refuses.
bool heic_ok_in_a_fork() {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) ::_exit(copyloom::heic_ok() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// VARNELO_CRASH_SEED=<seed> replays a failed run's kill moments; otherwise each run draws its own.
unsigned crash_seed() {
  if (const char* given = std::getenv("VARNELO_CRASH_SEED"); given != nullptr && *given != '\0') {
    return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  }
  std::mt19937 rng(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return static_cast<unsigned>(rng());
}

TEST(ControllerCrash, RunsKilledAtRandomMomentsLoseNothingAndDuplicateNothing) {
  TempDir dcim;
  TempDir dest;
  const unsigned seed = crash_seed();
  std::mt19937 rng(seed);
  std::printf("seed %u (VARNELO_CRASH_SEED replays it), %d files, %d kills\n", seed, kFiles, kKills);

  std::map<std::string, std::string> sources;  // final name under dest -> bytes
  std::vector<core::MediaEntry> items;
  std::uniform_int_distribution<int> sizes(1024, 64 * 1024);
  for (int i = 0; i < kFiles; ++i) {
    char relative[48];
    std::snprintf(relative, sizeof relative, "%dAPPLE/IMG_%04d.%s", 100 + i % 3, i + 1, i % 5 == 0 ? "MOV" : "JPG");
    std::string bytes(static_cast<size_t>(sizes(rng)), '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    devsim_test::write_file(dcim / relative, bytes);
    items.push_back({std::string("/DCIM/") + relative, static_cast<int64_t>(bytes.size())});
    sources[std::string("DCIM/") + relative] = std::move(bytes);
  }
  // Latency on every device request makes a whole run last about a second.
  devsim_test::SimulatedPhone phone(dcim.path(), R"({"devices": [{"latency_ms": 2}]})");

  kill_runs_at_random_moments(rng, items, dest.path());

  const int status = wait_bounded(start_run(items, dest.path()), 120);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the final run did not finish cleanly";

  // Every device file exactly once under its own name, with its bytes, and nothing else: the final run
  // removed the temporary files that the kills left.
  const std::vector<std::string> listed = tree(dest.path());
  const std::set<std::string> present(listed.begin(), listed.end());
  std::set<std::string> expected;
  for (const auto& [name, bytes] : sources) expected.insert(name);
  EXPECT_EQ(present, expected);
  for (const auto& [name, bytes] : sources) {
    EXPECT_EQ(read_file(dest / name), bytes) << name;
  }

  // The checkpoint holds one row per file, and only outputs that match the files on disk.
  const auto rows = checkpoint_rows(dest / ".tessalune/checkpoint.sqlite3");
  EXPECT_EQ(rows.size(), sources.size());
  for (const auto& row : rows) {
    const auto outputs = nlohmann::json::parse(row.outputs);
    ASSERT_TRUE(outputs.is_array());
    ASSERT_EQ(outputs.size(), 1u) << row.remote;
    for (const auto& output : outputs) {
      const std::string relative = output.at("path").get<std::string>();
      EXPECT_EQ("/" + relative, row.remote) << "a checkpoint row names another file";
      const std::string bytes = read_file(dest / relative);
      EXPECT_EQ(output.at("size").get<int64_t>(), static_cast<int64_t>(bytes.size())) << relative;
      EXPECT_EQ(output.at("sha256").get<std::string>(), sha256_hex(bytes)) << relative;
    }
  }
}

// The same with JPEG copies on, over a tree of HEIC and JPEG photos and videos. A kill may leave a photo's
// HEIC copy without its JPEG, or both without their checkpoint row, and one photo that cannot be decoded
// fails on every run. After the final run every file is present once under its own name, each
// converted photo's JPEG lies beside it under the matching name, no name is numbered, and the failed
// photo has exactly one copy.
TEST(ControllerCrash, RunsWithJpegCopiesKilledAtRandomMomentsLeaveNoDuplicateAndNoOrphan) {
  if (!heic_ok_in_a_fork()) GTEST_SKIP() << "no HEVC decoder";
  TempDir dcim;
  TempDir dest;
  const unsigned seed = crash_seed();
  std::mt19937 rng(seed);
  // Conversions make these runs slower per file than the plain ones.
  constexpr int kJpegRunFiles = kSanitized ? 60 : 150;
  std::printf("seed %u (VARNELO_CRASH_SEED replays it), %d files, %d kills\n", seed, kJpegRunFiles, kKills);

  // A few small photos; several device files share one, each under its own name.
  std::vector<std::string> photos;
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{64, 48}, {48, 64}, {80, 32}, {32, 32}}) {
    const std::string made = dcim / "made.heic";
    heic_fixtures::HeicSpec spec;
    spec.width = width;
    spec.height = height;
    heic_fixtures::write_heic(made, spec);
    photos.push_back(read_file(made));
    fs::remove(made);
  }

  std::map<std::string, std::string> sources;  // copied file's name under dest -> bytes
  std::set<std::string> expected;              // every name the destination must hold
  std::set<std::string> converted;             // names of the HEIC copies that get a JPEG
  std::vector<core::MediaEntry> items;
  std::uniform_int_distribution<int> sizes(1024, 32 * 1024);
  auto add = [&](const std::string& relative, std::string bytes) {
    devsim_test::write_file(dcim / relative, bytes);
    items.push_back({std::string("/DCIM/") + relative, static_cast<int64_t>(bytes.size())});
    expected.insert("DCIM/" + relative);
    sources["DCIM/" + relative] = std::move(bytes);
  };
  for (int i = 0; i < kJpegRunFiles; ++i) {
    char relative[48];
    const char* ext = i % 3 == 0 ? "HEIC" : i % 7 == 0 ? "MOV" : "JPG";
    std::snprintf(relative, sizeof relative, "%dAPPLE/IMG_%04d.%s", 100 + i % 2, i + 1, ext);
    if (i % 3 == 0) {
      add(relative, photos[static_cast<size_t>(i / 3) % photos.size()]);
      converted.insert(std::string("DCIM/") + relative);
      expected.insert("DCIM/" + fs::path(relative).replace_extension(".jpg").string());
      continue;
    }
    std::string bytes(static_cast<size_t>(sizes(rng)), '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    add(relative, std::move(bytes));
  }
  const std::string broken_relative = "100APPLE/IMG_9999.HEIC";
  add(broken_relative, photos[0].substr(0, photos[0].size() - 40));
  const std::set<std::string> failing = {"/DCIM/" + broken_relative};
  devsim_test::SimulatedPhone phone(dcim.path(), R"({"devices": [{"latency_ms": 2}]})");

  copyloom::TransferOptions options;
  options.convert_heic = true;
  kill_runs_at_random_moments(rng, items, dest.path(), options, failing);

  const int status = wait_bounded(start_run(items, dest.path(), options, failing), 120);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the final run did not finish as expected";

  // Nothing but the copies and their JPEGs: the final run removed the temporary files the kills left.
  const std::vector<std::string> listed = tree(dest.path());
  const std::set<std::string> present(listed.begin(), listed.end());
  EXPECT_EQ(present, expected);
  for (const std::string& name : expected) {
    if (const auto source = sources.find(name); source != sources.end()) {
      EXPECT_EQ(read_file(dest / name), source->second) << name;
    } else {
      EXPECT_NO_THROW(photo::verify_jpeg(read_file(dest / name))) << name;
    }
  }

  // One row per file but the failed one, naming its copy and, for a photo, its JPEG beside it, each
  // matching the file on disk.
  const auto rows = checkpoint_rows(dest / ".tessalune/checkpoint.sqlite3");
  EXPECT_EQ(rows.size(), sources.size() - failing.size());
  for (const auto& row : rows) {
    const auto outputs = nlohmann::json::parse(row.outputs);
    ASSERT_TRUE(outputs.is_array());
    const std::string copy = row.remote.substr(1);
    std::vector<std::string> names = {copy};
    if (converted.count(copy) != 0) names.push_back(fs::path(copy).replace_extension(".jpg").string());
    ASSERT_EQ(outputs.size(), names.size()) << row.remote;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string relative = outputs[i].at("path").get<std::string>();
      EXPECT_EQ(relative, names[i]) << "a checkpoint row names another file";
      const std::string bytes = read_file(dest / relative);
      EXPECT_EQ(outputs[i].at("size").get<int64_t>(), static_cast<int64_t>(bytes.size())) << relative;
      EXPECT_EQ(outputs[i].at("sha256").get<std::string>(), sha256_hex(bytes)) << relative;
    }
  }
}

}  // namespace
