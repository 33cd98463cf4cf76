#include "app/error_box.h"

#include <tcl.h>
#include <tk.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"

namespace startup {
namespace {

struct InterpDeleter {
  void operator()(Tcl_Interp* interp) const { Tcl_DeleteInterp(interp); }
};

// Runs one command, one Tcl word per argument, so no text is ever read as script.
void eval(Tcl_Interp* interp, std::initializer_list<std::string> words) {
  std::vector<Tcl_Obj*> objs;
  for (const std::string& word : words) {
    Tcl_Obj* obj = Tcl_NewStringObj(word.data(), static_cast<int>(word.size()));
    Tcl_IncrRefCount(obj);
    objs.push_back(obj);
  }
  const int status = Tcl_EvalObjv(interp, static_cast<int>(objs.size()), objs.data(), TCL_EVAL_GLOBAL);
  for (Tcl_Obj* obj : objs) Tcl_DecrRefCount(obj);
  if (status != TCL_OK) throw core::RuntimeError(Tcl_GetStringResult(interp));
}

}  // namespace

void show_toolkit_error_box(const std::string& title, const std::string& message) {
  Tcl_FindExecutable(nullptr);
  std::unique_ptr<Tcl_Interp, InterpDeleter> interp(Tcl_CreateInterp());
  if (!interp) throw core::RuntimeError("The toolkit could not start.");
  if (Tcl_Init(interp.get()) != TCL_OK || Tk_Init(interp.get()) != TCL_OK)
    throw core::RuntimeError(Tcl_GetStringResult(interp.get()));
  eval(interp.get(), {"wm", "withdraw", "."});
  eval(interp.get(), {"tk_messageBox", "-icon", "error", "-type", "ok", "-title", title, "-message", message});
  eval(interp.get(), {"destroy", "."});
}

}  // namespace startup
