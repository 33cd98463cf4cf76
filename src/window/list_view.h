// A list of the window's pages: a ttk::treeview showing only its column headings, with a scroll bar,
// in its own card frame. Window thread only.
#pragma once

#include <string>
#include <tuple>
#include <vector>

namespace tk {
class Interp;
}

namespace gui {

// Builds the frame `frame` holding the list with `columns` (key, heading, width) and returns the list's
// path.
std::string build_list_view(tk::Interp& tcl, const std::string& frame,
                            const std::vector<std::tuple<std::string, std::string, int>>& columns);

}  // namespace gui
