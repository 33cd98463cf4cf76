// What an interpreter shares with the objects that may outlive it (photos, command entries).
// Internal to the bridge.
#pragma once

#include <set>
#include <string>

#include "window/tk/tk.h"

namespace tk {

struct Interp::State {
  Tcl_Interp* interp = nullptr;  // null once the interpreter was deleted
  std::thread::id owner;
  ErrorSink sink;
  std::set<std::string> commands;  // full names registered through add_command
  unsigned long long next_photo = 1;

  void check_thread() const;
};

// Throws Error with the interpreter's current result as its message.
[[noreturn]] void throw_result(Tcl_Interp* interp);

}  // namespace tk
