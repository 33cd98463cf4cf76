// Tcl variables in the ::varnelo namespace, read and written as typed values.
#include "window/tk/state.h"

namespace tk {

namespace {

// TCL_LEAVE_ERR_MSG puts the reason into the interpreter's result, which throw_result then reads.
// The returned Obj holds its own reference, so the value survives a later write or unset of the
// variable.
Obj read_var(Tcl_Interp* interp, const std::string& full) {
  Tcl_Obj* value = Tcl_GetVar2Ex(interp, full.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (value == nullptr) throw_result(interp);
  return Obj(value);
}

}  // namespace

std::string Interp::var_name(std::string_view name) {
  // A name that starts with "::" is taken as already complete, so names returned by this function
  // can be passed in again unchanged.
  if (name.substr(0, 2) == "::") return std::string(name);
  return "::varnelo::" + std::string(name);
}

void Interp::set_var(std::string_view name, const Word& value) {
  check_thread();
  std::string full = var_name(name);
  if (Tcl_SetVar2Ex(state_->interp, full.c_str(), nullptr, value.get(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) ==
      nullptr) {
    throw_result(state_->interp);
  }
}

std::string Interp::get_string(std::string_view name) {
  check_thread();
  return read_var(state_->interp, var_name(name)).str();
}

// Fails in two ways, both as Error: read_var throws when the variable can't be read, to_int when
// its text is not an integer.
long long Interp::get_int(std::string_view name) {
  check_thread();
  return read_var(state_->interp, var_name(name)).to_int();
}

double Interp::get_double(std::string_view name) {
  check_thread();
  return read_var(state_->interp, var_name(name)).to_double();
}

bool Interp::get_bool(std::string_view name) {
  check_thread();
  return read_var(state_->interp, var_name(name)).to_bool();
}

bool Interp::var_exists(std::string_view name) {
  check_thread();
  // Without TCL_LEAVE_ERR_MSG a missing variable leaves no error message in the interpreter's
  // result.
  return Tcl_GetVar2Ex(state_->interp, var_name(name).c_str(), nullptr, TCL_GLOBAL_ONLY) != nullptr;
}

void Interp::unset_var(std::string_view name) {
  check_thread();
  Tcl_UnsetVar2(state_->interp, var_name(name).c_str(), nullptr, TCL_GLOBAL_ONLY);
}

}  // namespace tk
