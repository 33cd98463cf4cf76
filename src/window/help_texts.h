// The texts of the two help dialogs. Sentences that only make sense on one system have a wording for
// each; both are pure functions so each is tested wherever the tests run.
#pragma once

#include <string>

namespace gui {

constexpr bool kWindowsWording =
#ifdef _WIN32
    true;
#else
    false;
#endif

// The six paragraphs of "Connect your iPhone or iPad", two line breaks apart.
std::string connection_help_text(bool windows = kWindowsWording);
// The four paragraphs of "Why the file count can differ", two line breaks apart.
std::string library_help_text(bool windows = kWindowsWording);

}  // namespace gui
