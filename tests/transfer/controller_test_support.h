// Shared pieces of the controller tests: a fixture with the in-memory phone bound as the device facade,
// a canonical temporary destination, a real CSV receipt, a recorder of every callback, and helpers to
// read the destination tree and the receipt.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/records.h"
#include "fakes/fake_phone.h"
#include "pipeline_test_support.h"
#include "store/store_test_support.h"
#include "store/ledgermoss.h"
#include "transfer/controller.h"
#include "transfer/foundations.h"

namespace controller_test {

namespace fs = std::filesystem;

using TempDir = test_support::ScratchDir;
using test_support::read_file;
using test_support::write_file;

// Waits (at most a minute, looking every millisecond) until `done` holds; false if it never did.
inline bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Every regular file and link under `root` as a relative path, sorted, leaving out the checkpoint
// folder.
inline std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".tessalune") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink() || it->is_regular_file()) names.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline bool has_temporary_file(const std::string& root) {
  for (const std::string& name : tree(root)) {
    const std::string file = fs::path(name).filename().string();
    if (file.rfind(".tsl-", 0) == 0) return true;
  }
  return false;
}

// The receipt's rows after its header, each cell unquoted (minimal quoting, CR LF line ends).
inline std::vector<std::vector<std::string>> receipt_rows(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false;
  const std::string text = read_file(path);
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (quoted) {
      if (ch == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (ch == '"') {
        quoted = false;
      } else {
        cell += ch;
      }
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == ',') {
      row.push_back(std::move(cell));
      cell.clear();
    } else if (ch == '\n') {
      if (!cell.empty() && cell.back() == '\r') cell.pop_back();
      row.push_back(std::move(cell));
      cell.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else {
      cell += ch;
    }
  }
  if (!rows.empty()) rows.erase(rows.begin());  // the header
  return rows;
}

struct CheckpointRow {
  std::string remote;
  std::string outputs;
};

// Every row of the checkpoint database at `path`: its device path and its outputs column.
inline std::vector<CheckpointRow> checkpoint_rows(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path);
  }
  std::vector<CheckpointRow> rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT remote, outputs FROM completed", -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot read " + path);
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                    reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))});
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The outputs each row of the destination's checkpoint names (paths relative to the destination, in
// recorded order), by device path.
inline std::map<std::string, std::vector<std::string>> recorded_outputs(const std::string& dest) {
  std::map<std::string, std::vector<std::string>> out;
  for (const CheckpointRow& row : checkpoint_rows(dest + "/.tessalune/checkpoint.sqlite3")) {
    std::vector<std::string>& paths = out[row.remote];
    for (const auto& output : nlohmann::json::parse(row.outputs)) paths.push_back(output.at("path").get<std::string>());
  }
  return out;
}

// Everything the controller reported, in arrival order. Thread-safe.
struct Recorder {
  mutable std::mutex m;
  std::vector<std::string> logs;
  std::vector<double> progress;
  std::vector<core::TransferStats> stats;
  std::vector<std::pair<int64_t, core::WorkerStatus>> workers;
  std::vector<core::SavedFile> saved;
  std::vector<std::pair<std::string, std::string>> failed;

  template <class T>
  T copy(const T& field) const {
    std::lock_guard<std::mutex> lock(m);
    return field;
  }
  int count_log(const std::string& line) const {
    std::lock_guard<std::mutex> lock(m);
    return static_cast<int>(std::count(logs.begin(), logs.end(), line));
  }
  int count_log_prefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(m);
    return static_cast<int>(
        std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  // Statuses of one worker, in order.
  std::vector<std::string> statuses_of(int64_t wid) const {
    std::lock_guard<std::mutex> lock(m);
    std::vector<std::string> out;
    for (const auto& [w, s] : workers) {
      if (w == wid) out.push_back(s.status);
    }
    return out;
  }

  copyloom::TransferCallbacks callbacks(const std::shared_ptr<Recorder>& self) const {
    std::weak_ptr<Recorder> weak = self;
    auto with = [weak](auto&& f) {
      if (auto r = weak.lock()) {
        std::lock_guard<std::mutex> lock(r->m);
        f(*r);
      }
    };
    copyloom::TransferCallbacks cb;
    cb.progress_callback = [with](double p) { with([&](Recorder& r) { r.progress.push_back(p); }); };
    cb.log_callback = [with](const std::string& s) { with([&](Recorder& r) { r.logs.push_back(s); }); };
    cb.stats_callback = [with](const core::TransferStats& s) { with([&](Recorder& r) { r.stats.push_back(s); }); };
    cb.worker_callback = [with](int64_t wid, const core::WorkerStatus& s) {
      with([&](Recorder& r) { r.workers.emplace_back(wid, s); });
    };
    cb.success_callback = [with](const core::SavedFile& s) { with([&](Recorder& r) { r.saved.push_back(s); }); };
    cb.failed_callback = [with](const std::string& remote, const std::string& reason) {
      with([&](Recorder& r) { r.failed.emplace_back(remote, reason); });
    };
    return cb;
  }
};

constexpr const char* kComplete = "Transfer complete. All selected files are saved and verified.";
constexpr const char* kIssues = "Transfer finished with issues. Review the failed files and retry.";
constexpr const char* kStopped = "Transfer stopped. Start again to resume verified copies.";

class ControllerTest : public ::testing::Test {
 protected:
  void TearDown() override { phone->release(); }

  // A device file /DCIM/100APPLE/<name> with distinct content; returns its MediaEntry.
  core::MediaEntry add_file(const std::string& name, int64_t size = 3000, const std::string& folder = "100APPLE") {
    const std::string remote = "/DCIM/" + folder + "/" + name;
    std::string bytes(static_cast<size_t>(size), '\0');
    for (int64_t i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((i * 31 + name.size() * 7 + name[0]) & 0xff);
    phone->add_file(remote, bytes);
    return {remote, size};
  }
  std::vector<core::MediaEntry> add_files(int n, int64_t size = 3000) {
    std::vector<core::MediaEntry> items;
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "IMG_%04d.JPG", i + 1);
      items.push_back(add_file(name, size));
    }
    return items;
  }

  // A new receipt in a folder of its own and a new recorder for each controller.
  // The destination is `dest` unless another folder is given; `adjust`, if given, changes the callbacks
  // (a test's own step around the recorder's) before the controller is made.
  std::shared_ptr<copyloom::TransferController> make(
      const std::vector<core::MediaEntry>& items, copyloom::TransferOptions options = {},
      const std::string& destination = "",
      const std::function<void(copyloom::TransferCallbacks&)>& adjust = {}) {
    rec = std::make_shared<Recorder>();
    receipt_path = receipts / ("transfer_" + std::to_string(++receipt_count) + ".csv");
    receipt = std::make_shared<ledgermoss::CsvManifest>(receipt_path);
    auto callbacks = rec->callbacks(rec);
    callbacks.manifest_writer = copyloom::manifest_writer_for(receipt);
    if (adjust) adjust(callbacks);
    return copyloom::TransferController::create(device(), items, destination.empty() ? dest.path() : destination,
                                                std::move(callbacks), options);
  }

  // A new phone in place of the fixture's, for each case of a table: its record and faults start empty.
  void use_new_phone() {
    phone = fakes::FakePhone::make();
    bay = phone->make_cradlebay();
  }

  // The fake phone as the run's device, with the fixture's timing (the product's unless a test sets its
  // own).
  copyloom::DeviceAccess device() const { return copyloom::DeviceAccess{bay, timing, reconnection}; }

  // Runs a controller on its own thread ("transfer-coordinator" in the program).
  static std::future<core::TransferSummary> run_async(const std::shared_ptr<copyloom::TransferController>& ctl) {
    return std::async(std::launch::async, [ctl] { return ctl->run(); });
  }

  // The device file's bytes equal the local file's.
  void expect_copied(const core::MediaEntry& item, const std::string& local) {
    EXPECT_EQ(read_file(local), phone->file_bytes(item.path)) << local;
  }

  std::shared_ptr<fakes::FakePhone> phone = fakes::FakePhone::make();
  core::Cradlebay bay = phone->make_cradlebay();
  core::SessionTiming timing = copyloom::transfer_timing();
  copyloom::Reconnection reconnection;
  TempDir dest;
  TempDir receipts;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<ledgermoss::CsvManifest> receipt;
  std::string receipt_path;
  int receipt_count = 0;
};

using store_test::run_in_child;

}  // namespace controller_test
