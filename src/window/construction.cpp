// The window's construction: fixed properties, the icon, the state, the services' callbacks, the
// build, the first drain, the close handler, the shortcuts and the welcome line.
#include <stdexcept>
#include <system_error>

#include "window/activity_page.h"
#include "window/app_window.h"
#include "window/applied_controls.h"
#include "window/library_page.h"
#include "window/needs_attention_page.h"
#include "window/overview.h"
#include "window/status_card.h"
#include "window/storage_box.h"
#include "window/theme_seam.h"
#include "window/tk/dialogs.h"
#include "window/transfer_session.h"
#include "window/window_pictures.h"

namespace gui {

AppWindow::Options AppWindow::checked(Options options) {
  const std::pair<bool, const char*> parts[] = {
      {static_cast<bool>(options.dialogs), "dialogs"}, {static_cast<bool>(options.engine), "engine"},
      {static_cast<bool>(options.opener), "opener"},   {static_cast<bool>(options.scan), "scan"},
      {static_cast<bool>(options.presence), "presence"},
      {static_cast<bool>(options.thumbnail_decoder), "thumbnail_decoder"}};
  for (const auto& [given, name] : parts) {
    if (!given) throw std::invalid_argument(std::string("AppWindow: no ") + name + " given");
  }
  return options;
}

// The application's name gives the window its WM_CLASS, ("varnelo", "Varnelo"), by which a desktop ties
// it to the launcher (StartupWMClass in varnelo.desktop) and its icon.
AppWindow::AppWindow(Options options)
    : options_(checked(std::move(options))),
      interp_(std::make_unique<tk::Interp>(nullptr, "varnelo")),
      events_(std::make_shared<EventChannel>()),
      controls_(std::make_unique<AppliedControls>(*interp_)),
      pictures_(std::make_unique<WindowPictures>()),
      transfer_(std::make_unique<TransferSession>()) {
  interp_->set_error_sink([this](std::exception_ptr e) { report_callback_exception(e); });
  dialogs_ = options_.dialogs(*interp_);
  if (!dialogs_) throw std::invalid_argument("AppWindow: the dialogs part made no dialogs");
  tk::Interp& tcl = *interp_;

  tcl.call({"wm", "title", ".", "Varnelo"});
  tcl.call({"wm", "geometry", ".", "1160x860"});
  tcl.call({"wm", "minsize", ".", 1000, 780});
  tcl.call({".", "configure", "-background", theme::BG});

  // The title bar is styled each time the root itself is mapped; children's map events pass by.
  std::string mapped = tcl.add_command("root_mapped", [this](const tk::Args& args) {
    if (args.str(0) == ".") theme::style_title_bar(*interp_, ".");
  });
  tcl.call({"bind", ".", "<Map>", "+" + tcl.script(mapped, {"%W"}).obj().str()});

  set_icon();

  // The services call these on their own threads: they only post.
  std::weak_ptr<EventChannel> channel = events_;
  presence_callback_ = [channel](std::int64_t generation, std::optional<bool> present) {
    if (auto c = channel.lock()) c->post(event::Plugwatch{{generation, present}});
  };
  thumbnail_callback_ = [channel](const std::string& path, std::shared_ptr<const PreviewPixels> preview) {
    if (auto c = channel.lock()) c->post(event::Thumbnail{path, std::move(preview)});
  };
  presence_ = options_.presence(presence_callback_);
  thumbnail_loader_ = std::make_shared<thumbnails::ThumbnailLoader>(
      [post = thumbnail_callback_](const std::string& path, std::optional<thumbnails::Picture> preview) {
        std::shared_ptr<const PreviewPixels> pixels;
        if (preview) {
          pixels = std::make_shared<const PreviewPixels>(
              PreviewPixels{preview->width, preview->height, std::move(preview->rgb)});
        }
        post(path, std::move(pixels));
      },
      options_.thumbnail_decoder);

  build_styles();
  build_ui();
  refresh_controls();
  pump_events();

  tcl.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", tcl.script(command("on_close", [this] { on_close(); }))});
  tcl.bind(".", "<Control-r>", command("shortcut_scan", [this] { on_scan(); }));
  tcl.bind(".", "<Control-o>", command("shortcut_browse", [this] { on_browse(); }));

  append_log("Welcome. Connect your iPhone or iPad, unlock it, and tap Trust when asked.");
}

AppWindow::~AppWindow() {
  try {
    release();
  } catch (...) {
    // A window going away reports nothing; each step was tried.
  }
  // Pictures go before the interpreter that holds them.
  pictures_.reset();
  interp_.reset();
}

std::filesystem::path AppWindow::resource_dir() const {
  if (!options_.resource_dir.empty()) return options_.resource_dir;
  return ambersheen::resource_root();
}

void AppWindow::set_icon() {
  std::error_code ec;
  std::filesystem::path ico = resource_dir() / "tesslet.ico";
  if (std::filesystem::is_regular_file(ico, ec)) {
    try {
      interp_->call({"wm", "iconbitmap", ".", ico.string()});
    } catch (const tk::Error&) {
      // X11 takes no .ico files; the Linux branch below gives the window its icon.
    }
  }
  // On X11 the icon comes from the maker's mark, set as the window's icon photo once the sidebar has
  // loaded it.
}

void AppWindow::withdraw() { interp_->call({"wm", "withdraw", "."}); }

void AppWindow::update_idletasks() { interp_->call({"update", "idletasks"}); }

void AppWindow::update() { interp_->call({"update"}); }

void AppWindow::after(int milliseconds, std::function<void()> call) { interp_->after(milliseconds, std::move(call)); }

tk::Photo AppWindow::make_photo(const tk::PixelView& pixels) {
  tk::Photo photo(*interp_);
  photo.put(pixels);
  return photo;
}

void AppWindow::run() {
  interp_->check_thread();
  interp_->main_loop();
}

std::string AppWindow::command(const std::string& name, std::function<void()> fn) {
  return interp_->add_command(name, [fn = std::move(fn)](const tk::Args&) { fn(); });
}

}  // namespace gui
