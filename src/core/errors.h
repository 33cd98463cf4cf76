// The system's error kinds.
//
// what() is exactly the user's text. Where an error replaces a lower-level one, that error travels as
// the attached cause. core::Error is the base of the tree and is never thrown itself:
//   Error
//   ├── OsError (optional errno)         operating-system failures; a caller may recover
//   │   ├── FileExistsError              a target name is taken (publishing never replaces)
//   │   ├── NativeDeviceError            every device-library, channel and adapter failure
//   │   └── ThreadStartError             the system gives no new thread (a process or memory limit)
//   ├── ValueError                       a caller passed an unusable value
//   └── RuntimeError
//       ├── PersistenceError             checkpoint and receipt store
//       └── ScanError                    scanner failures
// The two stops, ScanCancelled ("Scan cancelled.") and TransferCancelled ("Transfer stopped."), stand
// outside the tree and derive from std::exception only, so no handler of OS, value, database or
// runtime errors can swallow a stop.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace core {

class Error : public std::exception {
 public:
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // The lower-level error this one replaced, or null.
  std::exception_ptr cause() const noexcept { return cause_; }
  // The kind's name without namespace, e.g. "NativeDeviceError".
  virtual const char* kind() const noexcept = 0;

 protected:
  explicit Error(std::string message, std::exception_ptr cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}

 private:
  std::string message_;
  std::exception_ptr cause_;
};

#define VARNELO_ERROR_KIND_NAME(Name) \
  const char* kind() const noexcept override { return #Name; }

class OsError : public Error {
 public:
  explicit OsError(std::string message, std::optional<int> err = std::nullopt,
                   std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), errno_(err) {}
  // The errno value when the failure came from a system call.
  std::optional<int> error_number() const noexcept { return errno_; }
  VARNELO_ERROR_KIND_NAME(OSError)

 private:
  std::optional<int> errno_;
};

class FileExistsError : public OsError {
 public:
  using OsError::OsError;
  VARNELO_ERROR_KIND_NAME(FileExistsError)
};

class NativeDeviceError : public OsError {
 public:
  explicit NativeDeviceError(std::string message, std::exception_ptr cause = nullptr)
      : OsError(std::move(message), std::nullopt, std::move(cause)) {}
  VARNELO_ERROR_KIND_NAME(NativeDeviceError)
};

// What core::start_thread throws when the system cannot make a thread: the system's resource error in
// its own words, never a device's or a file's fault.
class ThreadStartError : public OsError {
 public:
  using OsError::OsError;
  VARNELO_ERROR_KIND_NAME(ThreadStartError)
};

class ValueError : public Error {
 public:
  explicit ValueError(std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)) {}
  VARNELO_ERROR_KIND_NAME(ValueError)
};

class RuntimeError : public Error {
 public:
  explicit RuntimeError(std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)) {}
  VARNELO_ERROR_KIND_NAME(RuntimeError)
};

class PersistenceError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  VARNELO_ERROR_KIND_NAME(PersistenceError)
};

class ScanError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  VARNELO_ERROR_KIND_NAME(ScanError)
};

#undef VARNELO_ERROR_KIND_NAME

// A requested stop of a scan. Deliberately outside the error tree.
class ScanCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "Scan cancelled."; }
};

// A requested stop inside the transfer engine. Deliberately outside the error tree.
class TransferCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "Transfer stopped."; }
};

// An OsError for a failed system call: "<what>: <strerror(err)>", errno kept.
OsError os_error(const std::string& what, int err);

// The kind's name without namespace for any exception: Error::kind(), else the demangled type name.
std::string error_kind_name(const std::exception& e);
// The one text of an error for a person: "the message, or the kind's name when empty". The standard
// library's file and system errors read as the operating system's words (then ": '<path>'" for a file
// error) without the library's prefixes.
std::string error_text(const std::exception& e);
// error_text for whatever an exception_ptr holds ("unknown error" for non-std exceptions).
std::string error_text(const std::exception_ptr& e);
// Only the message of whatever an exception_ptr holds: an empty message stays empty, a null pointer
// gives "", a non-std exception "unknown error".
std::string error_message(const std::exception_ptr& e);

}  // namespace core
