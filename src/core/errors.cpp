/*
 * Builds errors from errno values and turns caught exceptions back into text. The exception_ptr
 * overloads rethrow to learn the held type; error_text then passes a std::exception to its other
 * overload, which falls back on error_kind_name when there is no message.
 */
#include "core/errors.h"

#include "core/posix_io.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <memory>
#include <typeinfo>

namespace core {

OsError os_error(const std::string& what, int err) {
  std::string message = what;
  message += ": ";
  message += errno_text(err);
  return OsError(std::move(message), err);
}

std::string error_kind_name(const std::exception& e) {
  if (const auto* ours = dynamic_cast<const Error*>(&e)) return ours->kind();
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle allocates with malloc, so the result must go to free.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // Drop namespaces, but not inside template arguments.
  const auto angle = name.find('<');
  // Searching backwards from the first '<' turns "a::Box<b::C>" into "Box<b::C>"; without a '<',
  // the whole name is searched.
  const auto colon = name.rfind("::", angle);
  if (colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

std::string error_text(const std::exception& e) {
  // The standard library's file and system errors carry its own prefixes ("filesystem error: …",
  // "open: …"); the person reads the operating system's words and the path instead.
  if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    std::string text = fs->code().message();
    if (!fs->path1().empty()) text += ": '" + fs->path1().string() + "'";
    return text;
  }
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    std::string text = sys->code().message();
    // An empty message falls through to what().
    if (!text.empty()) return text;
  }
  const char* text = e.what();
  if (text != nullptr && *text != '\0') return text;
  return error_kind_name(e);
}

std::string error_text(const std::exception_ptr& e) {
  if (!e) return "unknown error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return error_text(ex);
  } catch (...) {
    return "unknown error";
  }
}

std::string error_message(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace core
