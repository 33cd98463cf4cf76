#include "app/error_box.h"

#include "core/errors.h"
#include "window/services/ambersheen.h"
#include "window/tk/dialogs.h"
#include "window/tk/tk.h"

namespace startup {

void show_toolkit_error_box(const std::string& title, const std::string& message) {
  try {
    tk::Interp interp;
    // The window's typefaces, as in its own boxes; on X11 the title is the box's heading.
    ambersheen::apply_named_fonts(interp);
    interp.call({"wm", "withdraw", "."});
    tk::TkDialogs(interp).show_message({tk::MessageKind::error, title, message, ""});
    interp.call({"destroy", "."});
  } catch (const tk::Error& e) {
    throw core::RuntimeError(e.what());
  }
}

}  // namespace startup
