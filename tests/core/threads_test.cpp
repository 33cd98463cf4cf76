#include "core/errors.h"
#include "core/event.h"
#include "core/threads.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace core;

TEST(Threads, EscapingErrorGoesToHookWithFullName) {
  std::string seen_name, seen_text;
  auto previous = set_background_error_hook([&](const std::string& name, std::exception_ptr e) {
    seen_name = name;
    seen_text = error_text(e);
  });
  std::string inner_name;
  std::thread t = start_thread("transfer-coordinator", [&] {
    inner_name = current_thread_name();
    throw std::runtime_error("boom");
  });
  t.join();
  set_background_error_hook(previous);
  EXPECT_EQ(inner_name, "transfer-coordinator");
  EXPECT_EQ(seen_name, "transfer-coordinator");
  EXPECT_EQ(seen_text, "boom");
}

TEST(Threads, UnnamedThreadsGetNumberedNames) {
  std::string name;
  start_thread("", [&] { name = current_thread_name(); }).join();
  EXPECT_EQ(name.rfind("Thread-", 0), 0u) << name;
}

TEST(EventTest, SetClearWait) {
  auto ev = make_event();
  EXPECT_FALSE(ev->is_set());
  EXPECT_FALSE(ev->wait_for(0.01));
  std::thread t = start_thread("setter", [ev] { ev->set(); });
  EXPECT_TRUE(ev->wait_for(5));
  t.join();
  ev->clear();
  EXPECT_FALSE(ev->is_set());
}
