// A main window for start-up tests: records every call by name, runs its timer's calls when the event
// loop runs, and misbehaves on request.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/main_window.h"
#include "core/errors.h"

namespace startup_test {

class FakePicture : public startup::ToolkitPicture {
 public:
  FakePicture(int width, int height) : width_(width), height_(height) {}
  int width() const override { return width_; }
  int height() const override { return height_; }

 private:
  int width_, height_;
};

// What a fake window does and what happened to it. Shared, so that a test can read it after start-up
// has released the window.
struct WindowRecord {
  // Set before start-up runs.
  int picture_width = 2;
  int picture_height = 2;
  std::function<void()> in_mainloop;  // runs inside the loop after the timer's calls

  // In order: "withdraw", "after 500", "mainloop", "picture 2x2", "destroy", ...
  std::vector<std::string> calls;
  std::vector<std::string> reported_errors;
  std::vector<std::pair<std::string, std::string>> info_boxes;  // title, message
  std::vector<std::pair<std::string, std::string>> activity;    // message, tag
};

class FakeWindow : public startup::MainWindow {
 public:
  explicit FakeWindow(std::shared_ptr<WindowRecord> record = std::make_shared<WindowRecord>())
      : record_(std::move(record)) {}
  WindowRecord& record() { return *record_; }

  void withdraw() override { record_->calls.push_back("withdraw"); }
  void update_idletasks() override { record_->calls.push_back("update_idletasks"); }
  void update() override { record_->calls.push_back("update"); }
  void destroy() override { record_->calls.push_back("destroy"); }
  void after(int milliseconds, std::function<void()> call) override {
    record_->calls.push_back("after " + std::to_string(milliseconds));
    timers_.push_back(std::move(call));
  }
  // The loop runs the timer's calls, as Tk would, and then ends as if the window had been closed.
  void mainloop() override {
    record_->calls.push_back("mainloop");
    for (size_t i = 0; i < timers_.size(); ++i) timers_[i]();
    if (record_->in_mainloop) record_->in_mainloop();
    record_->calls.push_back("mainloop ended");
  }
  void report_callback_exception(std::exception_ptr error) override {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      record_->reported_errors.push_back(e.what());
    }
  }
  std::unique_ptr<startup::ToolkitPicture> make_picture(const startup::RgbImage& image) override {
    record_->calls.push_back("picture " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                             (image.pixels == std::vector<unsigned char>(static_cast<size_t>(image.width * image.height * 3), 0) ? " black" : ""));
    return std::make_unique<FakePicture>(record_->picture_width, record_->picture_height);
  }
  void show_info(const std::string& title, const std::string& message) override {
    record_->info_boxes.emplace_back(title, message);
  }
  void append_log(const std::string& message, gui::ActivityTag tag) override {
    record_->activity.emplace_back(message, std::string(gui::name_of(tag)));
  }

 private:
  std::shared_ptr<WindowRecord> record_;
  std::vector<std::function<void()>> timers_;
};

}  // namespace startup_test
