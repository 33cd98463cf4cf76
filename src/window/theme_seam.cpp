// Plain stand-ins for the theme's styles and pictures (see theme_seam.h).
#include "window/theme_seam.h"

#include <cstdint>
#include <string>

namespace gui::theme {

namespace {

#ifdef _WIN32
constexpr const char* kUiFamily = "Segoe UI";
constexpr const char* kMonoFamily = "Consolas";
#else
constexpr const char* kUiFamily = "Liberation Sans";
constexpr const char* kMonoFamily = "Liberation Mono";
#endif

// Builds one flat "ttk::style configure name -option value ..." command. Each value stays a word
// of its own, so a font list such as {Segoe UI} 10 reaches Tk as one value and needs no quoting.
void style(tk::Interp& interp, const char* name, std::initializer_list<std::pair<const char*, tk::Word>> options) {
  std::vector<tk::Word> words{"ttk::style", "configure", name};
  for (const auto& [key, value] : options) {
    words.emplace_back(key);
    words.push_back(value);
  }
  interp.call(words);
}

// Reads the two hex digits at position `at` of a "#rrggbb" colour: "#1a2e48" at 1 gives 0x1a, 26.
// std::stoi throws when there is no hex digit to read, so colour names do not work here.
int hex(std::string_view color, size_t at) { return std::stoi(std::string(color.substr(at, 2)), nullptr, 16); }

}  // namespace

// The font is a Tcl list, which keeps a family name with a space in it as one element.
tk::Word font(int size, bool bold) {
  if (bold) return tk::List{kUiFamily, size, "bold"};
  return tk::List{kUiFamily, size};
}

tk::Word mono_font(int size) { return tk::List{kMonoFamily, size}; }

// Sets the root style "." first: a ttk style falls back to it for options it does not set itself,
// so the styles below name just what differs.
std::vector<tk::Photo> apply_theme(tk::Interp& interp) {
  style(interp, ".", {{"-font", font(10)}, {"-background", BG}, {"-foreground", TEXT}});
  style(interp, "TFrame", {{"-background", BG}});
  style(interp, "TLabel", {{"-background", BG}, {"-foreground", TEXT}});
  style(interp, "Rounded.Card.TFrame", {{"-background", CARD}});
  style(interp, "Card.TFrame", {{"-background", CARD}});
  style(interp, "Card.TLabel", {{"-background", CARD}, {"-foreground", TEXT}});
  style(interp, "Muted.TLabel", {{"-background", BG}, {"-foreground", MUTED}});
  style(interp, "CardMuted.TLabel", {{"-background", CARD}, {"-foreground", MUTED}});
  style(interp, "Section.TLabel", {{"-background", CARD}, {"-foreground", TEXT}, {"-font", font(11, true)}});
  style(interp, "Number.TLabel", {{"-background", CARD}, {"-foreground", TEXT}, {"-font", font(18, true)}});
  style(interp, "Navigation.TLabel",
        {{"-background", SIDE}, {"-foreground", TEXT}, {"-padding", tk::List{2, 0}}, {"-font", font(10)}});
  // A map entry overrides the configured colour while the widget is in that state, so the selected
  // row turns to ACCENT and goes back by itself.
  interp.call({"ttk::style", "map", "Navigation.TLabel", "-background", tk::List{"selected", ACCENT}, "-foreground",
               tk::List{"selected", "#ffffff"}});
  style(interp, "TButton", {{"-background", LINE}, {"-foreground", TEXT}});
  style(interp, "Accent.TButton", {{"-background", ACCENT}, {"-foreground", "#ffffff"}});
  style(interp, "Quiet.TButton", {{"-background", CARD}, {"-foreground", MUTED}});
  style(interp, "Sidebar.TButton", {{"-background", SIDE}, {"-foreground", TEXT}});
  style(interp, "Treeview", {{"-background", CARD}, {"-fieldbackground", CARD}, {"-foreground", TEXT}, {"-rowheight", 30}});
  style(interp, "Treeview.Heading", {{"-background", "#1a2e48"}, {"-foreground", MUTED}, {"-font", font(8, true)}});
  style(interp, "TNotebook", {{"-background", CARD}});
  style(interp, "TCheckbutton", {{"-background", CARD}, {"-foreground", TEXT}});
  style(interp, "TEntry", {{"-fieldbackground", "#0d1b2d"}, {"-foreground", TEXT}, {"-insertcolor", TEXT}});
  style(interp, "Horizontal.TProgressbar", {{"-troughcolor", LINE}, {"-background", ACCENT}});
  style(interp, "TNotebook.Tab", {{"-background", CARD}, {"-foreground", MUTED}});
  interp.call({"ttk::style", "map", "TNotebook.Tab", "-background", tk::List{"selected", LINE}, "-foreground",
               tk::List{"selected", TEXT}});
  // Tk takes the first state in a map that matches. With "disabled" ahead of "active", a disabled
  // button under the pointer keeps #192639 and does not light up.
  for (const char* button : {"TButton", "Accent.TButton", "Quiet.TButton", "Sidebar.TButton"}) {
    interp.call({"ttk::style", "map", button, "-background", tk::List{"disabled", "#192639", "active", "#2f5a86"},
                 "-foreground", tk::List{"disabled", "#5c6f86"}});
  }
  interp.call({"ttk::style", "map", "TCombobox", "-fieldbackground", tk::List{"readonly", "#0d1b2d", "disabled", "#192639"},
               "-foreground", tk::List{"readonly", TEXT, "disabled", MUTED}});
  // The styles above use plain colours and create no pictures, so there are none for the caller to
  // keep alive.
  return {};
}

// Paints a 24 by 24 square in `color`, a "#rrggbb" text, with its corners cut out. The kind is
// ignored, so icons differ by colour alone.
tk::Photo navigation_icon(tk::Interp& interp, int /*kind*/, std::string_view color) {
  constexpr int kSize = 24;
  std::vector<std::uint8_t> px(kSize * kSize * 4, 0);
  const int r = hex(color, 1), g = hex(color, 3), b = hex(color, 5);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // Holds for x and y in 0 to 2 or 21 to 23, which is a block of 3 by 3 pixels in each corner.
      // Pixel (2, 22) is cut, (3, 22) is not.
      bool corner = (x < 3 || x > kSize - 4) && (y < 3 || y > kSize - 4);
      // Rows follow each other without padding, four bytes a pixel: x 1, y 2 starts at byte (2 *
      // 24 + 1) * 4 = 196.
      std::uint8_t* p = &px[(y * kSize + x) * 4];
      p[0] = static_cast<std::uint8_t>(r);
      p[1] = static_cast<std::uint8_t>(g);
      p[2] = static_cast<std::uint8_t>(b);
      p[3] = corner ? 0 : 255;
    }
  }
  tk::Photo photo(interp);
  // The last figure is the bytes per pixel and must match the RGBA layout filled above.
  photo.put({px.data(), kSize, kSize, 4});
  return photo;
}

// Does nothing, so the header stays as the layout made it.
void schedule_header(tk::Interp&, const std::string&) {}

void style_title_bar(tk::Interp&, const std::string&) {}

}  // namespace gui::theme
