// The device child's side: the binding it serves requests with, and its request loop (`worker_loop`).
//
// A binding is built once as the child starts and serves one request at a time on the child's only
// thread. The real one (the native libraries) is registered under kNativeBinding; tests and the bench
// register fakes under names of their own. Because the child is a fresh start of the program, a binding
// must be registered during static initialisation (a namespace-scope BindingRegistrar), so that the
// child has it as well as the parent that names it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/value.h"

namespace wirehand {

// The binding a session uses unless it names another.
inline constexpr const char* kNativeBinding = "native";

// The nine operations a child serves; any other name is answered with "Unsupported operation".
inline constexpr const char* kOperations[] = {"devices", "connect", "value",  "start_afc", "listdir",
                                              "stat",    "fopen",   "fread", "fclose"};
bool is_device_operation(const std::string& name);

class Binding {
 public:
  virtual ~Binding() = default;
  // Runs one of the nine operations with its positional arguments and returns its result. Any
  // exception is a failed request: its text (what()) is what the parent receives.
  virtual core::Value call(const std::string& operation, const core::ValueList& args) = 0;
  // Hands a result back once its reply has been sent, so that a binding can reuse its memory (the
  // buffer of the last read, for example) instead of allocating and clearing it anew.
  virtual void recycle(core::Value&& /*result*/) noexcept {}
  // Releases what the binding holds. Called once, when the loop ends by itself; never throws.
  virtual void close() noexcept {}
};

// Builds the binding; an exception here is the child's one failure reply.
using BindingFactory = std::function<std::unique_ptr<Binding>()>;

// Registers (or replaces) a binding under a name. Thread-safe.
void register_binding(const std::string& name, BindingFactory factory);
// The factory registered under name, or an empty function.
BindingFactory find_binding(const std::string& name);

// Registers a binding at static-initialisation time.
struct BindingRegistrar {
  BindingRegistrar(const char* name, BindingFactory factory) { register_binding(name, std::move(factory)); }
};

// `worker_loop`: the request loop on the child's end of the channel (fd, closed before it returns).
//  1. Build the binding; if that fails, send (false, its text) unasked and end.
//  2. Read a request; at the channel's end, end quietly; if it cannot be read or is not a pair of a
//     name and a list of arguments, send (false, the text) and end.
//  3. "close" ends the loop without a reply; a name outside the nine fails with "Unsupported operation".
//  4. Otherwise call the binding and send (true, result), or (false, text) when the call fails or the
//     result cannot be carried. A reply that cannot be sent ends the loop.
//  5. At the end, the binding's close() runs (when it was built), then fd is closed.
void run_worker(int fd, const BindingFactory& factory);

}  // namespace wirehand
