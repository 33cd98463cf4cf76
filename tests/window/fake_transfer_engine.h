// A TransferEngine for tests: the real receipt behind a close counter (with an optional close fault)
// and a controller whose run() the test scripts, recording Pause, Resume and Stop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "window/transfer_coordinator.h"

namespace test_support {

using gui::Receipt;
using gui::RunCallbacks;
using gui::TransferEngine;
using gui::TransferRun;

// A controller that records what the window does to it; run() reports what the test scripted.
struct FakeRun : TransferRun {
  RunCallbacks callbacks;
  std::function<core::TransferSummary(FakeRun&)> script;
  std::atomic<int> stops{0}, pauses{0}, resumes{0};
  std::atomic<int> device_gone_stops{0};  // the stops among them that were for the device gone
  std::vector<core::MediaEntry> failed;
  core::TransferSummary run() override { return script ? script(*this) : core::TransferSummary{}; }
  void pause() override { ++pauses; }
  void resume() override { ++resumes; }
  void stop(core::StopCause cause) override {
    if (cause == core::StopCause::device_gone) ++device_gone_stops;
    ++stops;
  }
  std::vector<core::MediaEntry> failed_items() const override { return failed; }
};

struct CountingReceipt : Receipt {
  std::shared_ptr<Receipt> real;
  std::atomic<int> closes{0};
  std::function<void()> close_fault;
  void close() override {
    ++closes;
    if (real) real->close();
    if (close_fault) close_fault();
  }
};

// The real receipt behind a counter; a controller that the test scripts.
struct FakeEngine : TransferEngine {
  std::shared_ptr<TransferEngine> real = gui::make_engine(core::Cradlebay{});  // for its receipts only
  std::atomic<int> builds{0};
  std::shared_ptr<FakeRun> next = std::make_shared<FakeRun>();
  std::shared_ptr<CountingReceipt> receipt;
  std::function<void()> on_build;
  std::function<void()> close_fault;
  std::vector<core::MediaEntry> built_items;
  core::TransferSettings built_settings;
  bool built_with_receipt = false;

  std::shared_ptr<Receipt> create_receipt(const std::string& path) override {
    receipt = std::make_shared<CountingReceipt>();
    receipt->real = real->create_receipt(path);
    receipt->close_fault = close_fault;
    return receipt;
  }
  std::shared_ptr<TransferRun> build(const std::vector<core::MediaEntry>& items, const core::TransferSettings& s,
                                     RunCallbacks callbacks, const std::shared_ptr<Receipt>& r) override {
    ++builds;
    built_items = items;
    built_settings = s;
    built_with_receipt = r != nullptr;
    next->callbacks = std::move(callbacks);
    if (on_build) on_build();
    return next;
  }
};

}  // namespace test_support
