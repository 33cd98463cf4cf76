// The verified copy end to end: sessions through the device adapter's facade (device children running
// libimobiledevice) against the simulated phone, with the phone's own faults: a size changed since the
// scan, a file that changes while it is read, a dropped connection, a stall, short reads, an output that
// appears while copying, a stop while a read blocks, and a pause.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "devsim_fixture.h"
#include "device/adapter.h"
#include "device/session.h"
#include "transfer/foundations.h"
#include "transfer/paths.h"
#include "transfer/pull.h"
#include "transfer/session.h"
#include "pipeline_test_support.h"

namespace fs = std::filesystem;
using copyloom::PullOptions;
using copyloom::PullResult;
using devsim_test::SimulatedPhone;
using pipeline_test::read_file;
using pipeline_test::ScratchDir;
using test_support::tree;

namespace {

const std::string kRemote = "/DCIM/100APPLE/IMG_0001.JPG";
const std::string kTail = "). Unlock your iPhone, tap Trust, and check the USB connection.";

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}


// The temporary file of a copy in the folder, if there is one now.
std::optional<fs::path> staging_file(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().rfind(copyloom::kStagingPrefix, 0) == 0) return entry.path();
  }
  return std::nullopt;
}

// Waits (up to 60 s: a loaded machine under the sanitizers is slow) until a copy's temporary file
// exists in the folder.
fs::path wait_for_staging_file(const fs::path& folder) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto path = staging_file(folder)) return *path;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  throw std::runtime_error("no temporary file appeared");
}

// Waits (up to 60 s) until the file's size has held for `still`, and returns that size. A file that
// is gone reads as size 0, and the wait goes on.
uintmax_t wait_until_still(const fs::path& file, std::chrono::milliseconds still) {
  auto size_now = [&] {
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    return ec ? 0 : size;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  uintmax_t last = size_now();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uintmax_t now = size_now();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= still) {
      return last;
    }
  }
  throw std::runtime_error("the file never held its size");
}

// One phone serving one file, the adapter's facade bound, and a destination folder.
class PullE2E : public ::testing::Test {
 protected:

  void start_phone(const std::string& content, const std::string& config = "") {
    devsim_test::write_file(dcim / "100APPLE/IMG_0001.JPG", content);
    phone.emplace(dcim.path(), config);
  }

  std::string local() const { return copyloom::compute_local_path(dest.path(), kRemote, copyloom::Layout::tree); }

  // Copies kRemote inside one session opened with the stop event; the retry lines go to `log`.
  PullResult pull(PullOptions options) {
    options.stop_event = stop;
    PullResult result;
    const copyloom::DeviceAccess device{cradlebay::facade(limits)};
    copyloom::afc_session(device, devsim_test::kDefaultUdid, core::ConnectionType::usb, stop,
                          [&](const std::shared_ptr<core::AfcConnection>& afc) {
      result = copyloom::pull_file(*afc, kRemote, local(), [this](const std::string& line) { log.push_back(line); },
                                    options);
    });
    return result;
  }

  // Options that record the back-off instead of waiting it out.
  PullOptions quick_options(std::optional<int64_t> expected_size) {
    PullOptions options;
    options.expected_size = expected_size;
    options.backoff_wait_for_testing = [this](double seconds) {
      waits.push_back(seconds);
      return false;
    };
    return options;
  }

  wirehand::RequestLimits limits;  // the adapter's request limits for the next session
  ScratchDir dcim;
  ScratchDir dest;
  std::optional<SimulatedPhone> phone;
  core::EventPtr stop = core::make_event();
  std::vector<std::string> log;
  std::vector<double> waits;
};

struct FaultCase {
  const char* name;
  std::string fault;                 // the phone's faults ("" for none)
  int64_t size_delta;                // expected_size minus the true size
  std::optional<std::string> expected_revision;
  double request_limit;              // the adapter's request time limit, 0 for the default
  std::optional<std::string> error;  // none: the copy succeeds
  std::vector<std::string> retry_errors;
};

TEST_F(PullE2E, EachFaultOfThePhoneEndsAsItMust) {
  const std::string content = pattern(300000);
  const std::string moved = "The source changed while it was being copied. Scan again.";
  const std::string grown = "The source changed since the scan (300,000 to 300,001 bytes). Scan again.";
  const std::string read_cut = "Reading photo failed (30" + kTail;
  const std::string stat_cut = "Reading files failed (30" + kTail;
  const std::vector<FaultCase> cases = {
      {"short reads still give a whole copy", R"({"op": "read", "short_read": 1000})", 0, {}, 0, {}, {}},
      {"size changed since the scan", "", 1, {}, 0,
       "The source changed since the scan (300,001 to 300,000 bytes). Scan again.",
       {"The source changed since the scan (300,001 to 300,000 bytes). Scan again.",
        "The source changed since the scan (300,001 to 300,000 bytes). Scan again."}},
      {"revision differs from the caller's", "", 0, R"({"mtime": 1})", 0,
       "The source changed before copying. Scan again.",
       {"The source changed before copying. Scan again.", "The source changed before copying. Scan again."}},
      {"revision changes while copying, every time", R"({"change": "mtime"})", 0, {}, 0, moved, {moved, moved}},
      {"revision changes once while copying", R"({"change": "mtime", "count": 1})", 0, {}, 0, {}, {moved}},
      {"size grows while copying", R"({"change": "size", "count": 1})", 0, {}, 0, grown, {moved, grown}},
      {"dropped connection", R"({"drop_after_bytes": 65536})", 0, {}, 0, stat_cut, {read_cut, stat_cut}},
      // The lowered limit covers every request, the device child's start and pairing included, so it
      // stays well above what those take on a loaded machine under the sanitizers.
      {"stalled read", R"({"op": "read", "stall": true})", 0, {}, 3.0, wirehand::kSessionClosedText,
       {wirehand::kTimedOutText, wirehand::kSessionClosedText}},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    waits.clear();
    limits = c.request_limit > 0 ? wirehand::RequestLimits{c.request_limit, 3.0} : wirehand::RequestLimits{};
    const std::string config =
        c.fault.empty() ? "" : R"({"faults": [{"path": "*/IMG_0001.JPG", )" + c.fault.substr(1) + "]}";
    start_phone(content, config);
    PullOptions options = quick_options(static_cast<int64_t>(content.size()) + c.size_delta);
    options.expected_revision = c.expected_revision;
    const PullResult result = pull(options);
    phone.reset();

    EXPECT_EQ(result.ok, !c.error.has_value());
    EXPECT_EQ(result.error, c.error);
    std::vector<std::string> expected_log;
    for (size_t k = 0; k < c.retry_errors.size(); ++k) {
      expected_log.push_back("Retrying IMG_0001.JPG (" + std::to_string(k + 1) + "/3): " + c.retry_errors[k]);
    }
    EXPECT_EQ(log, expected_log);
    const std::vector<double> backoff = {0.25, 0.5};
    EXPECT_EQ(waits, std::vector<double>(backoff.begin(), backoff.begin() + static_cast<long>(c.retry_errors.size())));
    if (result.ok) {
      EXPECT_EQ(read_file(local()), content);
      EXPECT_EQ(tree(dest.path()), (std::vector<std::string>{"DCIM", "DCIM/100APPLE", "DCIM/100APPLE/IMG_0001.JPG"}));
    } else {
      EXPECT_EQ(tree(dest.path()), (std::vector<std::string>{"DCIM", "DCIM/100APPLE"}));
    }
    fs::remove_all(fs::path(dest.path()) / "DCIM");
  }
}

TEST_F(PullE2E, AFileThatAppearsAtTheTargetWhileCopyingIsNeverReplaced) {
  // Each request takes 10 ms, so a copy in 16 KiB reads lasts long enough for another writer to
  // create the target between the temporary file's creation and the publish.
  start_phone(pattern(100000), R"({"devices": [{"latency_ms": 10}]})");
  const std::string target = local();
  fs::create_directories(fs::path(target).parent_path());
  std::thread other([&] {
    wait_for_staging_file(fs::path(target).parent_path());
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      (void)!::write(fd, "someone else's", 14);
      ::close(fd);
    }
  });
  PullOptions options = quick_options(100000);
  options.chunk = 16384;
  const PullResult result = pull(options);
  other.join();
  const std::string appeared = "The output appeared during copying: " + target;
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, appeared);
  EXPECT_EQ(log, (std::vector<std::string>{"Retrying IMG_0001.JPG (1/3): " + appeared,
                                           "Retrying IMG_0001.JPG (2/3): " + appeared}));
  EXPECT_EQ(read_file(target), "someone else's");
  EXPECT_EQ(tree(dest.path()), (std::vector<std::string>{"DCIM", "DCIM/100APPLE", "DCIM/100APPLE/IMG_0001.JPG"}));
}

TEST_F(PullE2E, StopWhileAReadBlocksCutsTheReadAndLeavesNoTemporaryFile) {
  // The request limit stays far above the wait below: only the session's watcher can end the read.
  limits = wirehand::RequestLimits{20.0, 3.0};
  start_phone(pattern(300000), R"({"faults": [{"path": "*/IMG_0001.JPG", "op": "read", "stall": true}]})");
  std::atomic<int> outcome{0};  // 1 cancelled, 2 anything else
  std::string cause;
  std::thread worker([&] {
    try {
      pull(PullOptions{});
      outcome = 2;
    } catch (const core::TransferCancelled& e) {
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
        cause = core::error_text(nested->nested_ptr());
      }
      outcome = 1;
    } catch (...) {
      outcome = 2;
    }
  });
  // The stop comes once the phone holds the first read.
  EXPECT_TRUE(phone->wait_until_stalled(1)) << "the phone never held a read";
  const auto stopped_at = std::chrono::steady_clock::now();
  stop->set();
  worker.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count();
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_NE(cause, wirehand::kTimedOutText);
  EXPECT_LT(seconds, 10.0);  // far below the request limit: the stop cut the read
  EXPECT_EQ(tree(dest.path()), (std::vector<std::string>{"DCIM", "DCIM/100APPLE"}));
}

TEST_F(PullE2E, PauseHoldsBeforeTheNextReadAndTheCopyGoesOnWhereItWas) {
  const std::string content = pattern(1 << 20);
  // The phone holds the first read until the pause is set, so the pause always meets the copy under
  // way, however slowly this test gets to it.
  start_phone(content, R"({"devices": [{"latency_ms": 5}],
                           "faults": [{"path": "*/IMG_0001.JPG", "op": "read", "stall": true}]})");
  core::EventPtr pause = core::make_event();
  PullOptions options;
  options.chunk = 16384;
  options.pause_event = pause;
  PullResult result;
  std::thread worker([&] { result = pull(options); });
  const fs::path staging = wait_for_staging_file(fs::path(local()).parent_path());
  EXPECT_TRUE(phone->wait_until_stalled(1)) << "the phone never held a read";
  pause->set();
  phone->release();
  // The read in flight lands, then the copy holds: running, it adds a chunk every few milliseconds
  // (5 ms a request), so a temporary file that keeps its size for half a second is held.
  const auto held_at = wait_until_still(staging, std::chrono::milliseconds(500));
  EXPECT_TRUE(fs::exists(staging)) << "the copy was published while paused";
  EXPECT_LT(held_at, content.size());
  EXPECT_EQ(held_at % 16384, 0u);
  pause->clear();
  worker.join();
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(read_file(local()), content);
  EXPECT_EQ(tree(dest.path()), (std::vector<std::string>{"DCIM", "DCIM/100APPLE", "DCIM/100APPLE/IMG_0001.JPG"}));
}

}  // namespace
