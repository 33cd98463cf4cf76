#include "app/app_window_adapter.h"

#include <thread>
#include <utility>

#include "app/window_parts.h"
#include "core/errors.h"
#include "core/scope_exit.h"
#include "core/threads.h"
#include "window/app_window.h"
#include "photo/vips_runtime.h"
#include "window/tk/dialogs.h"
#include "window/tk/tk.h"

namespace startup {
namespace {

class AppPicture final : public ToolkitPicture {
 public:
  explicit AppPicture(tk::Photo photo) : photo_(std::move(photo)) {}
  int width() const override { return photo_.width(); }
  int height() const override { return photo_.height(); }

 private:
  tk::Photo photo_;  // deleted with this object, on the window's thread
};

// libvips is loaded and started (with its modules) on a thread of its own, "vips-start", while the
// toolkit starts and the window is built on this one: the first frame needs no libvips call (the
// theme's pictures are read by the toolkit), and the first preview or header banner then finds it
// ready. A libvips that cannot start is reported by the window's first use of it; anything else the
// start throws reaches the background-error hook.
std::thread start_picture_library() {
  return core::start_thread("vips-start", [] {
    const core::ScopeExit finished([] { vips_runtime::thread_finished(); });
    try {
      vips_runtime::ensure_started();
    } catch (const core::RuntimeError&) {
    }
  });
}

class AppWindowAdapter final : public MainWindow {
 public:
  AppWindowAdapter() : start_pictures_(start_picture_library()) {
    try {
      window_ = std::make_unique<gui::AppWindow>(window_parts());
    } catch (...) {
      start_pictures_.join();
      throw;
    }
  }
  // The picture library's start is joined after the window has gone.
  ~AppWindowAdapter() override {
    window_.reset();
    start_pictures_.join();
  }
  AppWindowAdapter(const AppWindowAdapter&) = delete;
  AppWindowAdapter& operator=(const AppWindowAdapter&) = delete;

  void withdraw() override { window_->withdraw(); }
  void update_idletasks() override { window_->update_idletasks(); }
  void update() override { window_->update(); }
  void destroy() override { window_->destroy(); }
  void after(int milliseconds, std::function<void()> call) override { window_->after(milliseconds, std::move(call)); }
  void mainloop() override { window_->run(); }
  void report_callback_exception(std::exception_ptr error) override {
    window_->report_callback_exception(std::move(error));
  }
  std::unique_ptr<ToolkitPicture> make_picture(const RgbImage& image) override {
    return std::make_unique<AppPicture>(
        window_->make_photo(tk::PixelView{image.pixels.data(), image.width, image.height, 3, image.width * 3}));
  }
  void show_info(const std::string& title, const std::string& message) override {
    window_->dialogs().show_message(tk::MessageRequest{tk::MessageKind::info, title, message, ""});
  }
  void append_log(const std::string& message, gui::ActivityTag tag) override { window_->append_log(message, tag); }

 private:
  std::thread start_pictures_;
  std::unique_ptr<gui::AppWindow> window_;
};

}  // namespace

std::unique_ptr<MainWindow> make_app_window() { return std::make_unique<AppWindowAdapter>(); }

}  // namespace startup
