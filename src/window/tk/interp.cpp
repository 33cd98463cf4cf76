// The interpreter owner: start-up, calls, the owner-thread check, the event loop and the error sink.
#include <tk.h>

#include <cstdio>
#include <mutex>

#include "window/tk/state.h"

namespace tk {

namespace {

// Shared by all interpreters of the process, so the executable is looked up once, with the first
// one's argv0.
std::once_flag executable_found;

// Rethrows the stored exception to get at its message. A null pointer prints nothing.
void default_sink(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Exception in Tk callback: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Exception in Tk callback: unknown error\n");
  }
}

}  // namespace

// Takes hold of the result before the reset clears it from the interpreter, so the error keeps its
// text and the next call starts with an empty result.
[[noreturn]] void throw_result(Tcl_Interp* interp) {
  Obj result(Tcl_GetObjResult(interp));
  Tcl_ResetResult(interp);
  throw Error(result.str());
}

void Interp::State::check_thread() const {
  if (std::this_thread::get_id() != owner) {
    throw WrongThread("Tk called from a thread other than the window thread");
  }
}

// The constructing thread becomes the owner, and later calls are checked against it. When start-up
// fails the half-made interpreter is deleted here, as the destructor does not run for an object
// whose constructor threw.
Interp::Interp(const char* argv0, const char* app_name)
    : owner_(std::this_thread::get_id()), state_(std::make_shared<State>()) {
  // Without the executable's name Tcl reads paths as Latin-1 rather than the system encoding.
  std::call_once(executable_found, [argv0] { Tcl_FindExecutable(argv0 != nullptr ? argv0 : "/proc/self/exe"); });
  state_->owner = owner_;
  state_->sink = default_sink;
  Tcl_Interp* interp = Tcl_CreateInterp();
  if (app_name != nullptr) {
    // Tk_Init takes the name from "-name" in the argv variable (and empties argv again).
    Tcl_Obj* args = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, args, Tcl_NewStringObj("-name", -1));
    Tcl_ListObjAppendElement(nullptr, args, Tcl_NewStringObj(app_name, -1));
    Tcl_SetVar2Ex(interp, "argv", nullptr, args, TCL_GLOBAL_ONLY);
  }
  if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
    // Copied first, because the text belongs to the interpreter that the next line deletes.
    std::string message = Tcl_GetStringResult(interp);
    Tcl_DeleteInterp(interp);
    throw Error(message);
  }
  // Must come before the calls below, which reach the interpreter through the state.
  state_->interp = interp;
  call({"namespace", "eval", "::varnelo", ""});
  // One Tcl command serves all timers; its first argument tells fire_timer which one is due.
  timer_command_ = add_command("after_fired", [this](const Args& args) {
    fire_timer(static_cast<TimerId>(args.to_int(0)));
  });
}

Interp::~Interp() {
  Tcl_Interp* interp = state_->interp;
  if (interp == nullptr) return;
  // Tcl ties an interpreter to its thread, so deleting it from another one could corrupt it.
  // Leaking is the lesser harm.
  if (!on_owner_thread()) {
    std::fprintf(stderr, "tk: interpreter destroyed off its thread; leaking it\n");
    return;
  }
  // An exception leaving a destructor would end the program, so a failed cancel is dropped and the
  // timers are cleared regardless.
  try {
    cancel_all();
  } catch (...) {
  }
  timers_.clear();
  // Null when the window was already closed, and then there is nothing to destroy.
  if (Tk_MainWindow(interp) != nullptr) {
    try {
      eval_words(interp, {"destroy", "."});
    } catch (const Error&) {
      // The interpreter goes regardless.
    }
  }
  // Cleared before the deletion, so whatever still shares the state finds no interpreter while the
  // commands are being deleted.
  state_->interp = nullptr;
  Tcl_DeleteInterp(interp);
}

void Interp::check_thread() const { state_->check_thread(); }

Tcl_Interp* Interp::raw() const {
  check_thread();
  return state_->interp;
}

// Holds a reference to each word during the call, so a command that drops its own arguments cannot
// free them midway. They are released before the status check, so a failure leaks none. Evaluation
// is at global level, whatever procedure is running.
Obj eval_words(Tcl_Interp* interp, int count, Tcl_Obj* const* objs) {
  for (int i = 0; i < count; ++i) Tcl_IncrRefCount(objs[i]);
  const int status = Tcl_EvalObjv(interp, count, objs, TCL_EVAL_GLOBAL);
  for (int i = 0; i < count; ++i) Tcl_DecrRefCount(objs[i]);
  if (status != TCL_OK) throw_result(interp);
  Obj result(Tcl_GetObjResult(interp));
  Tcl_ResetResult(interp);
  return result;
}

Obj eval_words(Tcl_Interp* interp, std::initializer_list<Word> words) {
  std::vector<Tcl_Obj*> objs;
  objs.reserve(words.size());
  // Borrowed pointers: the words in the list own the objects and outlive the call.
  for (const Word& w : words) objs.push_back(w.get());
  return eval_words(interp, static_cast<int>(objs.size()), objs.data());
}

Obj Interp::eval(int count, Tcl_Obj* const* objs) {
  check_thread();
  return eval_words(state_->interp, count, objs);
}

Obj Interp::call(std::initializer_list<Word> words) {
  check_thread();
  return eval_words(state_->interp, words);
}

Obj Interp::call(const std::vector<Word>& words) {
  std::vector<Tcl_Obj*> objs;
  objs.reserve(words.size());
  for (const Word& w : words) objs.push_back(w.get());
  return eval(static_cast<int>(objs.size()), objs.data());
}

void Interp::set_error_sink(ErrorSink sink) {
  check_thread();
  // An empty sink brings back the default one, so the stored sink can be called without a check.
  state_->sink = sink ? std::move(sink) : ErrorSink(default_sink);
}

void Interp::report_exception(std::exception_ptr error) noexcept {
  try {
    ErrorSink sink = state_->sink;  // a copy: the sink may replace itself
    sink(error);
  } catch (...) {
    // The sink itself threw: that second exception goes to stderr, since nothing may escape into
    // Tcl's C code.
    default_sink(std::current_exception());
  }
}

void Interp::main_loop() {
  check_thread();
  // Returns once the last main window is gone.
  Tk_MainLoop();
}

bool Interp::do_one_event(bool wait) {
  check_thread();
  return Tcl_DoOneEvent(wait ? TCL_ALL_EVENTS : (TCL_ALL_EVENTS | TCL_DONT_WAIT)) != 0;
}

// Runs what is ready, including events that handlers add meanwhile, and returns without waiting
// once nothing is left.
void Interp::drain_events() {
  check_thread();
  while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0) {
  }
}

}  // namespace tk
