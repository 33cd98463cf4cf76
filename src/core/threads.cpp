#include "core/threads.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "core/errors.h"

namespace core {
namespace {

thread_local std::string t_name;
std::atomic<int> g_thread_counter{0};
std::atomic<bool> g_main_set{false};
std::thread::id g_main_id;

// Both are never destroyed: detached threads may report an error while static destructors run.
std::mutex& hook_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

BackgroundErrorHook& hook_slot() {
  static BackgroundErrorHook* hook = new BackgroundErrorHook;
  return *hook;
}

// The name refuse_thread_starts_for_tests gave; never destroyed, like the hook.
std::mutex& refused_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::string& refused_name() {
  static std::string* name = new std::string;
  return *name;
}

void default_hook(const std::string& name, std::exception_ptr error) {
  std::string text = error_text(error);
  std::fprintf(stderr, "Unhandled background error in %s: %s\n", name.c_str(), text.c_str());
}

}  // namespace

std::string current_thread_name() {
  if (!t_name.empty()) return t_name;
  if (!g_main_set.load() || std::this_thread::get_id() == g_main_id) return "MainThread";
  return "Thread";
}

void set_current_thread_name(std::string name) {
  t_name = std::move(name);
  // The OS keeps 15 characters; the log reads the full name from t_name.
  std::string os_name = t_name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
}

void set_main_thread() {
  g_main_id = std::this_thread::get_id();
  g_main_set = true;
  t_name = "MainThread";
}

bool is_main_thread() { return g_main_set.load() && std::this_thread::get_id() == g_main_id; }

std::thread start_thread(std::string name, std::function<void()> body) {
  if (name.empty()) name = "Thread-" + std::to_string(++g_thread_counter);
  try {
    {
      std::lock_guard<std::mutex> lock(refused_mutex());
      if (!refused_name().empty() && refused_name() == name)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(name);
      try {
        body();
      } catch (...) {
        report_background_error(std::current_exception());
      }
    });
  } catch (const std::system_error& e) {
    // A sentence that names the system as what failed, so that no caller words it as its own fault.
    throw ThreadStartError("The system could not start another thread: " + e.code().message() +
                               ". Close some programs and try again.",
                           e.code().value());
  }
}

void refuse_thread_starts_for_tests(std::string name) {
  std::lock_guard<std::mutex> lock(refused_mutex());
  refused_name() = std::move(name);
}

BackgroundErrorHook set_background_error_hook(BackgroundErrorHook hook) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  BackgroundErrorHook previous = std::move(hook_slot());
  hook_slot() = std::move(hook);
  return previous;
}

void report_background_error(std::exception_ptr error) {
  BackgroundErrorHook hook;
  {
    std::lock_guard<std::mutex> lock(hook_mutex());
    hook = hook_slot();
  }
  try {
    if (hook)
      hook(current_thread_name(), error);
    else
      default_hook(current_thread_name(), error);
  } catch (...) {
    // A failing hook must not take the process down.
  }
}

}  // namespace core
