// tk: the thin bridge between the window and Tcl/Tk 8.6, through Tk's C API.
//
// One Interp owns one Tcl interpreter with Tk loaded. Everything it offers runs on the thread that made
// it (the window thread); a call from any other thread throws WrongThread before touching Tcl. Words,
// Lists and Objs are Tcl objects: make them on the window thread too. Pixels and plain strings are
// what crosses threads.
//
// Words, never scripts. Every call is Tcl_EvalObjv with one Tcl_Obj per word: outside text (device and
// file names, error texts) stays one word whatever brackets, braces or dollars it holds. Lists travel as
// list objects (List), never as text pasted together. Scripts that Tcl keeps for later (-command, bind,
// after) are made by script() and hold only a registered command name and fixed % codes.
//
// C++ behind Tcl. add_command registers a callable behind the one trampoline: it keeps its own copy of
// the callable and catches every exception into the error sink (set_error_sink; by default one line to
// stderr), so nothing unwinds through Tcl and the event loop goes on.
//
// Timers are the `after` command only (so `after info` lists every one of them and cancel_all can
// clear them); one dispatcher serves every timer, so firing leaves no command behind.
// Variables live in the ::varnelo namespace (var_name). Photos are owned by Photo and deleted on the
// window thread when it goes. Errors from Tcl throw tk::Error with Tcl's message.
#pragma once

#include <tcl.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tk {

// A Tcl command failed; what() is Tcl's own message.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A bridge call from a thread other than the interpreter's owner.
class WrongThread : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A counted reference to one Tcl_Obj (a call's result, a callback's argument, a variable's value).
class Obj {
 public:
  Obj() = default;
  explicit Obj(Tcl_Obj* obj);  // takes a new reference
  Obj(const Obj& other);
  Obj(Obj&& other) noexcept;
  Obj& operator=(Obj other) noexcept;
  ~Obj();

  Tcl_Obj* get() const { return obj_; }
  bool empty() const;  // null or the empty string
  std::string str() const;
  long long to_int() const;  // throws Error when the value is not an integer
  double to_double() const;
  bool to_bool() const;  // Tcl's booleans: 1/0, true/false, yes/no, on/off
  std::vector<Obj> to_list() const;
  std::vector<std::string> to_strings() const;

 private:
  Tcl_Obj* obj_ = nullptr;
};

// One word of a call: text, a number, a list or an existing object.
class Word {
 public:
  Word(const char* text);
  Word(std::string_view text);
  Word(const std::string& text);
  Word(int value);
  Word(long value);
  Word(long long value);
  Word(unsigned value);
  Word(unsigned long value);
  Word(unsigned long long value);
  Word(double value);
  Word(Obj obj) : obj_(std::move(obj)) {}
  Tcl_Obj* get() const { return obj_.get(); }
  const Obj& obj() const { return obj_; }

 private:
  Obj obj_;
};

// A Tcl list object, written List{"a", 1, "b c"}; "b c" stays one element.
class List {
 public:
  List() = default;
  List(std::initializer_list<Word> items) : items_(items) {}
  explicit List(std::vector<Word> items) : items_(std::move(items)) {}
  List& push(Word item) {
    items_.push_back(std::move(item));
    return *this;
  }
  operator Word() const;

 private:
  std::vector<Word> items_;
};

// Runs one command on `interp`, one word per Tcl_Obj, at global level, and returns its result; throws
// Error with Tcl's message when it fails. Every evaluation of the bridge (and the start-up error box,
// which has an interpreter but no window) goes through here. The caller is on the interpreter's thread.
Obj eval_words(Tcl_Interp* interp, int count, Tcl_Obj* const* objs);
Obj eval_words(Tcl_Interp* interp, std::initializer_list<Word> words);

// The arguments a registered command was called with (the command's own name excluded).
class Args {
 public:
  explicit Args(std::vector<Obj> items) : items_(std::move(items)) {}
  size_t size() const { return items_.size(); }
  const Obj& operator[](size_t i) const;  // throws Error when absent
  std::string str(size_t i) const { return (*this)[i].str(); }
  long long to_int(size_t i) const { return (*this)[i].to_int(); }
  double to_double(size_t i) const { return (*this)[i].to_double(); }

 private:
  std::vector<Obj> items_;
};

using Command = std::function<void(const Args&)>;
using QueryCommand = std::function<Word(const Args&)>;  // the returned word is the command's result
using ErrorSink = std::function<void(std::exception_ptr)>;
using TimerId = std::uint64_t;

class Photo;

class Interp {
 public:
  // Loads Tcl and Tk on the calling thread, which becomes the owner. argv0 goes to
  // Tcl_FindExecutable (null: /proc/self/exe). app_name is the application's name: the instance name
  // of the main window's WM_CLASS, and with its first letter in upper case its class (null: Tk's own,
  // "tk" and "Tk"). Throws Error when Tk cannot start (no display).
  explicit Interp(const char* argv0 = nullptr, const char* app_name = nullptr);
  // Cancels this interpreter's timers and deletes it (and with it every window and photo of it).
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  // Runs one command, one Tcl_Obj per word; returns its result or throws Error with Tcl's message.
  Obj call(std::initializer_list<Word> words);
  Obj call(const std::vector<Word>& words);

  // Registers `fn` under `name` (a plain name goes into ::varnelo; an existing command is replaced).
  // Returns the full name to use in script(). The trampoline keeps its own copy of fn.
  std::string add_command(std::string_view name, Command fn);
  std::string add_query_command(std::string_view name, QueryCommand fn);
  void remove_command(std::string_view full_name);

  // The script Tcl stores for a -command option or a binding: the registered command followed by
  // fixed % codes (each "%" and one character, e.g. "%W", "%x"). Throws std::invalid_argument for a
  // name not registered here or anything else among the codes.
  Word script(std::string_view full_name, std::initializer_list<std::string_view> percent_codes = {});
  // bind tag event script(full_name, codes).
  void bind(const Word& tag, std::string_view event, std::string_view full_name,
            std::initializer_list<std::string_view> percent_codes = {});

  // Timers, all through `after`. A one-shot timer forgets its callable once it fired or was cancelled.
  TimerId after(int milliseconds, std::function<void()> fn);
  TimerId after_idle(std::function<void()> fn);
  void cancel(TimerId id);  // unknown or already fired: nothing happens
  // Cancels every pending `after` of the interpreter, also those Tk's own scripts set.
  void cancel_all();
  size_t pending_timers() const;

  // Variables in ::varnelo. var_name("scan_state") is "::varnelo::scan_state", the name widgets take.
  static std::string var_name(std::string_view name);
  void set_var(std::string_view name, const Word& value);
  std::string get_string(std::string_view name);
  long long get_int(std::string_view name);
  double get_double(std::string_view name);
  bool get_bool(std::string_view name);
  bool var_exists(std::string_view name);
  // Unsets `name`; one that is not set, or whose unset fails in a trace, is let be.
  void unset_var(std::string_view name);

  // Where exceptions from callbacks and timers go. Never throws into Tcl; a sink that throws is
  // reported to stderr.
  void set_error_sink(ErrorSink sink);
  void report_exception(std::exception_ptr error) noexcept;

  // Tk_MainLoop: returns when every main window is gone.
  void main_loop();
  // Handles one pending event, or waits for one when `wait`; returns whether one was handled.
  bool do_one_event(bool wait = false);
  // Handles pending events until none is left (the `update` command, without its re-entrancy traps).
  void drain_events();

  bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }
  void check_thread() const;  // throws WrongThread
  Tcl_Interp* raw() const;

  friend class Photo;
  struct State;  // shared with photos and command entries so they can outlive the interpreter safely

 private:
  Obj eval(int count, Tcl_Obj* const* objs);
  std::string register_entry(std::string_view name, QueryCommand fn);
  void fire_timer(TimerId id);

  std::thread::id owner_;
  std::shared_ptr<State> state_;
  std::string timer_command_;
  TimerId next_timer_ = 1;
  struct Timer {
    std::function<void()> fn;
    std::string after_id;
  };
  std::map<TimerId, Timer> timers_;
};

// RGB or RGBA pixels, rows top to bottom. stride 0 means width * channels.
struct PixelView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int channels = 3;  // 3 (RGB) or 4 (RGBA)
  int stride = 0;
};

// A photo image owned by the window. Deleted (image delete) when the Photo goes; that must happen on
// the owner thread. When the interpreter went first, nothing is left to delete.
class Photo {
 public:
  Photo() = default;
  Photo(Interp& interp, int width = 0, int height = 0);
  Photo(Photo&& other) noexcept;
  Photo& operator=(Photo&& other) noexcept;
  Photo(const Photo&) = delete;
  Photo& operator=(const Photo&) = delete;
  ~Photo();

  // The image's name, the word widgets take for -image.
  const std::string& name() const { return name_; }
  explicit operator bool() const { return !name_.empty(); }
  // Replaces the whole picture by `pixels` (the photo takes its size). Throws std::invalid_argument
  // for a malformed view and Error when Tk cannot take it.
  void put(const PixelView& pixels);
  int width() const { return size().first; }
  int height() const { return size().second; }
  std::pair<int, int> size() const;  // (0, 0) once the interpreter is gone
  void reset() noexcept;  // deletes the image now

 private:
  std::shared_ptr<Interp::State> state_;
  std::string name_;
};

// The number of lines Tk's labels and buttons lay `text` out in: in `font` (a font name or
// description), broken at line breaks and, when `wrap_length` > 0, wherever a line would grow wider
// than that many pixels. Throws Error for a font Tk cannot make.
int text_lines(Interp& interp, const Word& font, std::string_view text, int wrap_length);

}  // namespace tk
