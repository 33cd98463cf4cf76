// Registered commands behind one trampoline, and the scripts Tcl stores for later.
#include <algorithm>

#include "window/tk/state.h"

namespace tk {

namespace {

struct Entry {
  // Shared, so a callback that removes its own command (or destroys the window) keeps running on a
  // callable that stays alive until it returns.
  std::shared_ptr<const QueryCommand> fn;
  Interp* owner;
};

int trampoline(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* entry = static_cast<Entry*>(data);
  std::shared_ptr<const QueryCommand> fn = entry->fn;
  Interp* owner = entry->owner;
  try {
    std::vector<Obj> args;
    args.reserve(objc > 0 ? static_cast<size_t>(objc - 1) : 0);
    for (int i = 1; i < objc; ++i) args.emplace_back(objv[i]);
    Word result = (*fn)(Args(std::move(args)));
    Tcl_SetObjResult(interp, result.get());
  } catch (...) {
    Tcl_ResetResult(interp);
    owner->report_exception(std::current_exception());
  }
  return TCL_OK;
}

void delete_entry(ClientData data) { delete static_cast<Entry*>(data); }

bool is_percent_code(std::string_view code) { return code.size() == 2 && code[0] == '%'; }

std::string full_command_name(std::string_view name) {
  // Plain names only, so a stored script never needs quoting and Tk's % substitution cannot meet one.
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
  });
  if (!plain) throw std::invalid_argument("not a plain command name: " + std::string(name));
  if (name.substr(0, 2) == "::") return std::string(name);
  return "::varnelo::" + std::string(name);
}

}  // namespace

std::string Interp::register_entry(std::string_view name, QueryCommand fn) {
  check_thread();
  if (!fn) throw std::invalid_argument("empty callable for Tcl command");
  std::string full = full_command_name(name);
  auto* entry = new Entry{std::make_shared<const QueryCommand>(std::move(fn)), this};
  if (Tcl_CreateObjCommand(state_->interp, full.c_str(), trampoline, entry, delete_entry) == nullptr) {
    delete entry;
    throw_result(state_->interp);
  }
  state_->commands.insert(full);
  return full;
}

std::string Interp::add_command(std::string_view name, Command fn) {
  if (!fn) throw std::invalid_argument("empty callable for Tcl command");
  return register_entry(name, [fn = std::move(fn)](const Args& args) -> Word {
    fn(args);
    return Word("");
  });
}

std::string Interp::add_query_command(std::string_view name, QueryCommand fn) {
  return register_entry(name, std::move(fn));
}

void Interp::remove_command(std::string_view full_name) {
  check_thread();
  std::string full(full_name);
  if (state_->commands.erase(full) == 0) return;
  Tcl_DeleteCommand(state_->interp, full.c_str());
}

Word Interp::script(std::string_view full_name, std::initializer_list<std::string_view> percent_codes) {
  check_thread();
  std::string full(full_name);
  if (state_->commands.count(full) == 0) {
    throw std::invalid_argument("not a registered command: " + full);
  }
  List words;
  words.push(Word(full));
  for (std::string_view code : percent_codes) {
    if (!is_percent_code(code)) throw std::invalid_argument("not a % code: " + std::string(code));
    words.push(Word(code));
  }
  // Tk substitutes % codes in the script's text, so the stored script is the list's string form:
  // the name and the codes carry no characters that a list would quote.
  return words;
}

void Interp::bind(const Word& tag, std::string_view event, std::string_view full_name,
                  std::initializer_list<std::string_view> percent_codes) {
  call({"bind", tag, event, script(full_name, percent_codes)});
}

}  // namespace tk
