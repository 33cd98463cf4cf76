// Background threads. Every thread of the system starts through start_thread, which
//  - gives it its full name for the log (current_thread_name(); Linux caps OS names at 15 characters,
//    so the OS gets a shortened one), and
//  - catches everything its body throws and hands it to the background-error hook: an exception that
//    escapes a std::thread would abort the process.
// Detached threads must capture shared_ptr state, never `this` or the creator's stack.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace core {

// Starts body on a new thread named `name` (an empty name gives "Thread-N", as unnamed threads get).
// When the system cannot make a thread (EAGAIN under a process or memory limit) throws
// core::ThreadStartError "The system could not start another thread: <the system's words>. Close some
// programs and try again.", with the errno.
std::thread start_thread(std::string name, std::function<void()> body);

// For tests only: from now on start_thread refuses threads named `name` as the system refuses a
// thread it cannot make (EAGAIN); an empty name ends that.
void refuse_thread_starts_for_tests(std::string name);

// The full name of the calling thread: its start_thread name, "MainThread" for the thread that first
// called set_main_thread (or any thread not started through start_thread when none did), else the
// name given with set_current_thread_name.
std::string current_thread_name();
void set_current_thread_name(std::string name);
// Marks the calling thread as the main thread ("MainThread").
void set_main_thread();
bool is_main_thread();

// Receives whatever a background thread's body threw, with the thread's full name.
using BackgroundErrorHook = std::function<void(const std::string& thread_name, std::exception_ptr error)>;
// Installs the hook and returns the previous one. The default hook writes one line to stderr.
BackgroundErrorHook set_background_error_hook(BackgroundErrorHook hook);
// Calls the installed hook (what start_thread does on an escaping exception). Never throws.
void report_background_error(std::exception_ptr error);

}  // namespace core
