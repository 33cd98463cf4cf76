// The toolkit's modal error message box, shown without a parent window: Tk places it over the main
// window when the process has one, else over a hidden root window of its own that is removed again.
#pragma once

#include <string>

namespace startup {

// Returns once the user dismisses the box. Throws core::RuntimeError when the toolkit cannot start
// (no display) or the box cannot be shown.
void show_toolkit_error_box(const std::string& title, const std::string& message);

}  // namespace startup
