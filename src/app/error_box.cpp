#include "app/error_box.h"

#include <tcl.h>
#include <tk.h>

#include <memory>
#include <string>

#include "core/errors.h"
#include "window/tk/tk.h"

namespace startup {
namespace {

struct InterpDeleter {
  void operator()(Tcl_Interp* interp) const { Tcl_DeleteInterp(interp); }
};

}  // namespace

void show_toolkit_error_box(const std::string& title, const std::string& message) {
  Tcl_FindExecutable(nullptr);
  std::unique_ptr<Tcl_Interp, InterpDeleter> interp(Tcl_CreateInterp());
  if (!interp) throw core::RuntimeError("The toolkit could not start.");
  if (Tcl_Init(interp.get()) != TCL_OK || Tk_Init(interp.get()) != TCL_OK)
    throw core::RuntimeError(Tcl_GetStringResult(interp.get()));
  tk::eval_words(interp.get(), {"wm", "withdraw", "."});
  tk::eval_words(interp.get(), {"tk_messageBox", "-icon", "error", "-type", "ok", "-title", title, "-message", message});
  tk::eval_words(interp.get(), {"destroy", "."});
}

}  // namespace startup
