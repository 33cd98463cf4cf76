// The options a window test starts from: the program's own parts (from its composition root), the
// test's dialogs, and the pictures the build folder holds a copy of. A test swaps in its own fakes.
// Every test program that includes this defines VARNELO_BUILD_DIR.
#pragma once

#include <memory>
#include <utility>

#include "app/window_parts.h"
#include "scripted_dialogs.h"
#include "window/app_window.h"

namespace test_support {

inline gui::AppWindow::Options window_test_options(
    std::shared_ptr<tk::Dialogs> dialogs = std::make_shared<ScriptedDialogs>()) {
  gui::AppWindow::Options options = startup::window_parts();
  options.dialogs = given_dialogs(std::move(dialogs));
  options.resource_dir = VARNELO_BUILD_DIR;
  return options;
}

}  // namespace test_support
