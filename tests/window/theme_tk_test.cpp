// The theme in a real Tk on the test display: the style database after apply_theme, the drawn look of
// a few widgets, the header banner's debounce, width rule and items, and the Linux fonts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/scope_exit.h"
#include "support/scratch.h"
#include "window/services/ambersheen.h"
#include "window/services/surfaces.h"
#include "window_support.h"

namespace ambersheen {
namespace {

using Clock = std::chrono::steady_clock;

// The window's ready-drawn pictures, as varnelo-artwork writes them.
const std::filesystem::path kPictures = VARNELO_SOURCE_DIR "/ui_assets/theme";

class ThemeTk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test_support::use_test_display(); }
  void SetUp() override {
    interp = std::make_unique<tk::Interp>();
    interp->call({"ttk::style", "theme", "use", "clam"});
    interp->call({".", "configure", "-background", BG});
  }

  std::string call(std::initializer_list<tk::Word> words) { return interp->call(words).str(); }
  std::vector<std::string> image_names() { return interp->call({"image", "names"}).to_strings(); }
  bool has_image(const std::string& name) {
    for (const auto& n : image_names())
      if (n == name) return true;
    return false;
  }

  std::unique_ptr<tk::Interp> interp;
};

// ---- styles ----------------------------------------------------------------------------------------

TEST_F(ThemeTk, TwentyFivePicturesLiveAsLongAsTheReturnedList) {
  const size_t before = image_names().size();
  std::vector<tk::Photo> images = apply_theme(*interp, kPictures);
  ASSERT_EQ(images.size(), 25u);
  EXPECT_EQ(image_names().size(), before + 25);
  const auto& surfaces = [] {
    std::vector<int> sizes{128, 24, 24};
    sizes.insert(sizes.end(), 20, 24);
    sizes.insert(sizes.end(), {28, 28});
    return sizes;
  }();
  for (size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(images[i].width(), surfaces[i]) << i;
    EXPECT_EQ(images[i].height(), surfaces[i]) << i;
  }
  // The elements draw from these very photos.
  EXPECT_EQ(call({"ttk::style", "element", "names"}).find("Golden.card") != std::string::npos, true);
  const std::string first = images.front().name();
  images.clear();
  EXPECT_FALSE(has_image(first));
  EXPECT_EQ(image_names().size(), before);
}

TEST_F(ThemeTk, StyleOptions) {
  const auto images = apply_theme(*interp, kPictures);
  const struct {
    const char* style;
    const char* option;
    std::string_view expected;
  } cases[] = {
      {".", "-bordercolor", LINE},
      {"TFrame", "-background", BG},
      {"Card.TFrame", "-background", CARD},
      {"Rounded.Card.TFrame", "-background", BG},
      {"Navigation.TLabel", "-background", SIDE},
      {"Navigation.TLabel", "-padding", "2 0"},
      {"TLabel", "-foreground", TEXT},
      {"CardMuted.TLabel", "-background", CARD},
      {"CardMuted.TLabel", "-foreground", MUTED},
      {"Title.TLabel", "-background", BG},  // inherited from TLabel
      {"Number.TLabel", "-background", CARD},
      {"TButton", "-padding", "8 1"},
      {"Accent.TButton", "-foreground", "#ffffff"},
      {"Quiet.TButton", "-foreground", MUTED},
      {"Sidebar.TButton", "-background", SIDE},
      {"TEntry", "-fieldbackground", "#0d1b2d"},
      {"TEntry", "-padding", "8"},
      {"TCombobox", "-arrowcolor", MUTED},
      {"TCheckbutton", "-indicatorbackground", CARD},
      {"Horizontal.TProgressbar", "-thickness", "6"},
      {"TNotebook", "-tabmargins", "8 0 8 5"},
      {"TNotebook", "-bordercolor", BG},  // configured a second time at the end
      {"TNotebook.Tab", "-padding", "11 1"},
      {"Treeview", "-rowheight", "30"},
      {"Treeview", "-borderwidth", "0"},
      {"Treeview.Heading", "-padding", "8 7"},
      {"Vertical.TScrollbar", "-troughcolor", CARD},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call({"ttk::style", "lookup", c.style, c.option}), c.expected) << c.style << " " << c.option;

  const struct {
    const char* style;
    int size;
    Weight weight;
  } fonts[] = {{".", 10, Weight::Normal},          {"Navigation.TLabel", 10, Weight::Normal},
               {"Sidebar.TButton", 10, Weight::Normal}, {"Title.TLabel", 23, Weight::Bold},
               {"Section.TLabel", 11, Weight::Bold},    {"Number.TLabel", 18, Weight::Bold},
               {"Treeview.Heading", 8, Weight::Bold}};
  for (const auto& f : fonts)
    EXPECT_EQ(interp->call({"ttk::style", "lookup", f.style, "-font"}).to_strings(), ui_font(f.size, f.weight))
        << f.style;
}

TEST_F(ThemeTk, StateMapsLayoutsAndElements) {
  const auto images = apply_theme(*interp, kPictures);
  const struct {
    const char* style;
    const char* option;
    const char* expected;
  } maps[] = {
      {"Navigation.TLabel", "-foreground", "selected #ffffff"},
      {"TButton", "-background", ""},
      {"Accent.TButton", "-foreground", "disabled #71869d !disabled #ffffff"},
      {"Quiet.TButton", "-foreground", "disabled #71869d !disabled #a1b4c9"},
      {"TCombobox", "-fieldbackground", "readonly #0d1b2d disabled #192639"},
      {"TCombobox", "-foreground", "disabled #a1b4c9 readonly #ecf5ff"},
      {"TCheckbutton", "-indicatorbackground", "disabled #29415e selected #3698ff !selected #142237"},
      {"TNotebook.Tab", "-padding", "selected {11 1}"},
      {"Treeview", "-background", "selected #164e7b"},
      {"Treeview.Heading", "-background", "active #244563"},
  };
  for (const auto& m : maps)
    EXPECT_EQ(call({"ttk::style", "map", m.style, m.option}), m.expected) << m.style << " " << m.option;

  const struct {
    const char* style;
    const char* layout;
  } layouts[] = {
      {"Rounded.Card.TFrame", "Golden.card -sticky nswe"},
      {"Navigation.TLabel",
       "Zoroved.navigation -sticky nswe -children {Label.padding -sticky nswe -children {Label.label -sticky nswe}}"},
      {"Sidebar.TButton",
       "Golden.Sidebar.TButton -sticky nswe -children {Button.padding -sticky nswe -children {Button.label -sticky "
       "nswe}}"},
      {"TNotebook.Tab",
       "Golden.tab -sticky nswe -children {Notebook.padding -sticky nswe -children {Notebook.label -sticky nswe}}"},
  };
  for (const auto& l : layouts) EXPECT_EQ(call({"ttk::style", "layout", l.style}), l.layout) << l.style;

  const std::string elements = call({"ttk::style", "element", "names"});
  for (const char* name : {"Golden.card", "Zoroved.navigation", "Golden.TButton", "Golden.Accent.TButton",
                           "Golden.Quiet.TButton", "Golden.Sidebar.TButton", "Golden.tab"})
    EXPECT_NE((" " + elements + " ").find(std::string(" ") + name + " "), std::string::npos) << name;
}

// ---- every state of every element ------------------------------------------------------------------

// The colours of clam itself and of Tk's classic widgets. The base theme's map for "." applies before
// a style's configured colours, and an element draws its compiled-in default for an option no style
// sets: either shows one of these.
const std::vector<std::string> kBaseColours = {"#dcdad5", "#eeebe7", "#cfcdc8", "#bab5ab", "#9e9a91", "#999999",
                                               "#4a6984", "#6f9dc6", "#5895bc", "#a0a0a0", "#d9d9d9", "#c3c3c3"};

bool is_colour_option(const std::string& option) {
  auto ends = [&](std::string_view tail) {
    return option.size() >= tail.size() && option.compare(option.size() - tail.size(), tail.size(), tail) == 0;
  };
  return ends("color") || ends("background") || ends("foreground");
}

bool is_palette_text(const std::string& value) {
  if (value.size() != 7 || value[0] != '#') return false;
  for (size_t i = 1; i < 7; ++i)
    if (!std::isdigit(static_cast<unsigned char>(value[i])) && (value[i] < 'a' || value[i] > 'f')) return false;
  return std::find(kBaseColours.begin(), kBaseColours.end(), value) == kBaseColours.end();
}

// The element names of a layout, depth first.
void collect_elements(const tk::Obj& layout, std::vector<std::string>& out) {
  const std::vector<tk::Obj> words = layout.to_list();
  for (size_t i = 0; i < words.size();) {
    out.push_back(words[i++].str());
    while (i + 1 < words.size() && words[i].str().rfind('-', 0) == 0) {
      if (words[i].str() == "-children") collect_elements(words[i + 1], out);
      i += 2;
    }
  }
}

// Every colour that any element of a style the window (or one of Tk's dialogs over it) draws, in every
// state and every pair of states a widget can be in, is one of the theme's own colour texts: nothing
// shows clam's light greys or Tk's defaults.
TEST_F(ThemeTk, EveryStateOfEveryElementTakesThePalette) {
  const auto images = apply_theme(*interp, kPictures);
  const struct {
    const char* style;
    std::vector<std::string> layouts;  // where its elements are
  } styles[] = {
      {"TFrame", {"TFrame"}},
      {"Card.TFrame", {"TFrame"}},
      {"Rounded.Card.TFrame", {"Rounded.Card.TFrame"}},
      {"TLabel", {"TLabel"}},
      {"Card.TLabel", {"TLabel"}},
      {"Muted.TLabel", {"TLabel"}},
      {"CardMuted.TLabel", {"TLabel"}},
      {"Title.TLabel", {"TLabel"}},
      {"Section.TLabel", {"TLabel"}},
      {"Number.TLabel", {"TLabel"}},
      {"Navigation.TLabel", {"Navigation.TLabel"}},
      {"TButton", {"TButton"}},
      {"Accent.TButton", {"Accent.TButton"}},
      {"Quiet.TButton", {"Quiet.TButton"}},
      {"Sidebar.TButton", {"Sidebar.TButton"}},
      {"TEntry", {"TEntry"}},
      {"TCombobox", {"TCombobox"}},
      {"ComboboxPopdownFrame", {"ComboboxPopdownFrame"}},
      {"TCheckbutton", {"TCheckbutton"}},
      {"Horizontal.TProgressbar", {"Horizontal.TProgressbar"}},
      {"TNotebook", {"TNotebook"}},
      {"TNotebook.Tab", {"TNotebook.Tab"}},
      {"Treeview", {"Treeview", "Item", "Cell", "Row"}},
      {"Treeview.Heading", {"Treeview.Heading"}},
      {"Vertical.TScrollbar", {"Vertical.TScrollbar"}},
      {"Horizontal.TScrollbar", {"Horizontal.TScrollbar"}},
      {"TMenubutton", {"TMenubutton"}},  // the folder chooser's
  };
  const std::vector<std::string> flags = {"active",   "disabled",  "focus",   "pressed", "selected",
                                          "readonly", "alternate", "invalid", "hover",   "background"};
  std::vector<std::string> states{""};
  for (size_t a = 0; a < flags.size(); ++a) {
    states.push_back(flags[a]);
    for (size_t b = a + 1; b < flags.size(); ++b) states.push_back(flags[a] + " " + flags[b]);
  }
  for (const auto& entry : styles) {
    // Entries and combo boxes draw their text, selection and cursor from the style as well.
    std::set<std::string> options{"-foreground", "-selectbackground", "-selectforeground", "-insertcolor"};
    for (const std::string& layout : entry.layouts) {
      std::vector<std::string> elements;
      collect_elements(interp->call({"ttk::style", "layout", layout}), elements);
      for (const std::string& element : elements)
        for (const std::string& option : interp->call({"ttk::style", "element", "options", element}).to_strings())
          if (is_colour_option(option)) options.insert(option);
    }
    for (const std::string& option : options) {
      for (const std::string& state : states) {
        const std::string value = call({"ttk::style", "lookup", entry.style, option, state});
        EXPECT_TRUE(is_palette_text(value)) << entry.style << " " << option << " {" << state << "}: \"" << value << "\"";
      }
    }
  }
}

// The colours that change with a state, as a person sees them.
TEST_F(ThemeTk, StateColours) {
  const auto images = apply_theme(*interp, kPictures);
  const struct {
    const char* style;
    const char* option;
    const char* state;
    std::string_view expected;
  } cases[] = {
      // Tk's message boxes and folder chooser take their background from ".".
      {".", "-background", "", BG},
      {".", "-foreground", "disabled", TEXT},
      {"TLabel", "-background", "disabled", BG},
      // A scroll bar with nothing to scroll sinks into its trough; under the pointer and dragged it lights up.
      {"Vertical.TScrollbar", "-background", "", "#335171"},
      {"Vertical.TScrollbar", "-background", "disabled", CARD},
      {"Vertical.TScrollbar", "-background", "active", "#41658c"},
      {"Vertical.TScrollbar", "-background", "pressed", "#4b7096"},
      {"Vertical.TScrollbar", "-background", "hover", "#335171"},
      {"Vertical.TScrollbar", "-bordercolor", "disabled", CARD},
      {"Vertical.TScrollbar", "-lightcolor", "disabled", CARD},
      {"Vertical.TScrollbar", "-arrowcolor", "disabled", LINE},
      {"Vertical.TScrollbar", "-troughcolor", "disabled", CARD},
      {"Horizontal.TScrollbar", "-background", "disabled", CARD},
      {"Horizontal.TScrollbar", "-background", "active", "#41658c"},
      // The destination entry.
      {"TEntry", "-fieldbackground", "", "#0d1b2d"},
      {"TEntry", "-fieldbackground", "disabled", "#192639"},
      {"TEntry", "-foreground", "disabled", MUTED},
      {"TEntry", "-bordercolor", "", LINE},
      {"TEntry", "-bordercolor", "focus", "#1769d3"},
      {"TEntry", "-lightcolor", "focus", "#1769d3"},
      {"TEntry", "-selectbackground", "", SELECTION},
      {"TEntry", "-selectbackground", "focus", SELECTION},
      {"TEntry", "-selectforeground", "", SELECTED_TEXT},
      // The combo boxes: the arrow's box under the pointer, pressed while the list is open, disabled.
      {"TCombobox", "-background", "", CARD},
      {"TCombobox", "-background", "active", "#26476b"},
      {"TCombobox", "-background", "pressed", "#22446b"},
      {"TCombobox", "-background", "disabled", "#192639"},
      {"TCombobox", "-arrowcolor", "disabled", "#71869d"},
      {"TCombobox", "-fieldbackground", "readonly focus", "#0d1b2d"},
      {"TCombobox", "-foreground", "readonly focus", TEXT},
      {"TCombobox", "-bordercolor", "readonly focus", "#1769d3"},
      // Check boxes.
      {"TCheckbutton", "-background", "disabled", CARD},
      {"TCheckbutton", "-indicatorbackground", "pressed", CARD},
      {"TCheckbutton", "-indicatorbackground", "selected pressed", ACCENT},
      {"TCheckbutton", "-indicatorforeground", "selected", SELECTED_TEXT},
      {"TCheckbutton", "-indicatorforeground", "disabled selected", "#71869d"},
      {"TCheckbutton", "-upperbordercolor", "", "#4b7096"},
      {"TCheckbutton", "-lowerbordercolor", "disabled", LINE},
      {"TCheckbutton", "-focuscolor", "focus", MUTED},
      // Lists, headings and tabs.
      {"Treeview", "-background", "disabled", CARD},
      {"Treeview", "-background", "selected", SELECTION},
      {"Treeview", "-foreground", "disabled", TEXT},
      {"Treeview.Heading", "-background", "active", "#244563"},
      {"Treeview.Heading", "-background", "pressed", "#1a2e48"},
      {"TNotebook.Tab", "-background", "", BG},
      {"TNotebook.Tab", "-background", "selected", BG},
      {"TButton", "-background", "active", CARD},
      {"Sidebar.TButton", "-background", "disabled", SIDE},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call({"ttk::style", "lookup", c.style, c.option, c.state}), c.expected)
        << c.style << " " << c.option << " {" << c.state << "}";
}

// A list's scroll bar as a person sees it: with nothing to scroll its thumb is the trough's colour;
// with a long list its thumb shows, and lights up under the pointer.
TEST_F(ThemeTk, ScrollBarThumbOnTheScreen) {
  // On a server of its own: the pointer is one for every window of a server, and a test warping it
  // over its own window at the same time could rest it on this bar.
  interp.reset();
  test_support::PrivateDisplay display;
  const core::ScopeExit close_window([this] { interp.reset(); });  // before its server stops
  SetUp();
  const auto images = apply_theme(*interp, kPictures);
  call({"ttk::treeview", ".tree", "-height", 5});
  call({"ttk::scrollbar", ".bar", "-command", tk::List{".tree", "yview"}});
  call({".tree", "configure", "-yscrollcommand", tk::List{".bar", "set"}});
  call({"pack", ".bar", "-side", "right", "-fill", "y"});
  call({"pack", ".tree"});
  auto thumb_at = [&](const std::string& bar) {
    // The thumb's middle: the first row from the top that `identify` names the thumb, and the last.
    const int height = static_cast<int>(interp->call({"winfo", "height", bar}).to_int());
    const int x = static_cast<int>(interp->call({"winfo", "width", bar}).to_int()) / 2;
    int first = -1, last = -1;
    for (int y = 0; y < height; ++y)
      if (call({bar, "identify", x, y}) == "thumb") {
        if (first < 0) first = y;
        last = y;
      }
    return std::pair<int, int>{x, first < 0 ? -1 : (first + last) / 2};
  };
  auto shows = [&](const std::string& widget, int x, int y, std::string_view want) {
    const Rgba w = parse_color(want);
    test_support::Screenshot::Rgb got{};
    const bool seen = test_support::pump_until(*interp, [&] {
      call({"raise", "."});
      got = test_support::grab_window(*interp, widget).at(x, y);
      return std::abs(got.r - w.r) <= 2 && std::abs(got.g - w.g) <= 2 && std::abs(got.b - w.b) <= 2;
    });
    return seen ? ::testing::AssertionSuccess()
                : ::testing::AssertionFailure() << widget << " at " << x << "," << y << " shows " << got.r << ","
                                                << got.g << "," << got.b << " instead of " << want;
  };
  ASSERT_TRUE(test_support::pump_until(*interp, [&] { return interp->call({"winfo", "viewable", ".bar"}).to_bool(); }));
  call({"update", "idletasks"});
  // Nothing to scroll.
  ASSERT_TRUE(test_support::pump_until(*interp, [&] { return call({".bar", "instate", "disabled"}) == "1"; }));
  const auto [x, empty_y] = thumb_at(".bar");
  ASSERT_GE(empty_y, 0);
  EXPECT_TRUE(shows(".bar", x, empty_y, CARD));

  for (int i = 0; i < 60; ++i) call({".tree", "insert", "", "end", "-text", i});
  ASSERT_TRUE(test_support::pump_until(*interp, [&] { return call({".bar", "instate", "!disabled"}) == "1"; }));
  call({"update", "idletasks"});
  const auto [_, y] = thumb_at(".bar");
  ASSERT_GE(y, 0);
  EXPECT_TRUE(shows(".bar", x, y, "#335171"));
  call({"event", "generate", ".bar", "<Motion>", "-warp", 1, "-x", x, "-y", y});
  EXPECT_TRUE(shows(".bar", x, y, "#41658c"));
}

// Tk's folder chooser lists the folders on a plain canvas of its own making: it shows them in the lists'
// colours, and a folder whose selection goes keeps the names' colour.
TEST_F(ThemeTk, TheFolderChoosersListTakesTheListsColours) {
  const auto images = apply_theme(*interp, kPictures);
  test_support::ScratchDir scratch;
  for (const char* folder : {"Holidays", "Pets"}) std::filesystem::create_directory(scratch / folder);
  std::string background;
  std::vector<std::string> fills, fills_after_reselect;
  int tries = 0;
  std::function<void()> look;
  look = [&] {
    const std::string dialog = ".__tk_choosedir";
    std::string list;
    if (interp->call({"winfo", "exists", dialog}).to_bool() && interp->call({"winfo", "viewable", dialog}).to_bool()) {
      std::vector<std::string> todo{dialog};
      while (!todo.empty() && list.empty()) {
        const std::string widget = todo.back();
        todo.pop_back();
        if (call({"winfo", "class", widget}) == "Canvas") list = widget;
        for (const std::string& c : interp->call({"winfo", "children", widget}).to_strings()) todo.push_back(c);
      }
    }
    const std::vector<std::string> names =
        list.empty() ? std::vector<std::string>{} : interp->call({list, "find", "withtag", "text"}).to_strings();
    if (names.size() < 2) {
      if (++tries < 1500) {
        interp->after(20, look);
      } else if (interp->call({"winfo", "exists", dialog}).to_bool()) {
        call({dialog + ".contents.f2.cancel", "invoke"});
      }
      return;
    }
    background = call({list, "cget", "-background"});
    // The list's own calls, as a click on a name makes them (the list is the canvas's hull's owner).
    const std::string icons = call({"winfo", "parent", call({"winfo", "parent", list})});
    auto select = [&](int index) {
      call({icons, "selection", "clear", 0, "end"});
      call({icons, "selection", "set", index});
    };
    for (const std::string& name : names) fills.push_back(call({list, "itemcget", name, "-fill"}));
    select(0);
    select(1);  // the first one's selection goes
    for (const std::string& name : names) fills_after_reselect.push_back(call({list, "itemcget", name, "-fill"}));
    call({dialog + ".contents.f2.cancel", "invoke"});
  };
  interp->after(20, look);
  interp->call({"tk_chooseDirectory", "-initialdir", scratch.path(), "-parent", "."});
  EXPECT_EQ(background, CARD);
  EXPECT_EQ(fills, (std::vector<std::string>{std::string(TEXT), std::string(TEXT)}));
  ASSERT_EQ(fills_after_reselect.size(), 2u);
  EXPECT_EQ(fills_after_reselect[0], TEXT);  // its selection went
  EXPECT_NE(fills_after_reselect[1], TEXT);  // selected, in the colour Tk gives a selection
}

// Tk's own named fonts, which the entry, the combo boxes and their lists, the message boxes and the
// folder chooser use, take the window's families and keep their sizes and weights.
TEST_F(ThemeTk, NamedFontsTakeTheWindowsFamilies) {
  const struct {
    const char* name;
    std::string_view family;
  } fonts[] = {{"TkDefaultFont", ui_font_family()}, {"TkTextFont", ui_font_family()},
               {"TkHeadingFont", ui_font_family()}, {"TkCaptionFont", ui_font_family()},
               {"TkSmallCaptionFont", ui_font_family()}, {"TkTooltipFont", ui_font_family()},
               {"TkIconFont", ui_font_family()},    {"TkMenuFont", ui_font_family()},
               {"TkFixedFont", mono_font_family()}};
  std::vector<std::string> sizes, weights;
  for (const auto& f : fonts) {
    sizes.push_back(call({"font", "configure", f.name, "-size"}));
    weights.push_back(call({"font", "configure", f.name, "-weight"}));
  }
  const auto images = apply_theme(*interp, kPictures);
  for (size_t i = 0; i < std::size(fonts); ++i) {
    SCOPED_TRACE(fonts[i].name);
    EXPECT_EQ(call({"font", "actual", fonts[i].name, "-family"}), fonts[i].family);
    EXPECT_EQ(call({"font", "configure", fonts[i].name, "-size"}), sizes[i]);
    EXPECT_EQ(call({"font", "configure", fonts[i].name, "-weight"}), weights[i]);
  }
}

// What a person sees: the accent button's picture, its disabled picture, and a rounded card whose
// transparent corners show the window background.
TEST_F(ThemeTk, ImageElementsDrawTheirStatePictures) {
  const auto images = apply_theme(*interp, kPictures);
  call({"ttk::frame", ".card", "-style", "Rounded.Card.TFrame", "-width", 240, "-height", 120});
  call({"ttk::button", ".accent", "-style", "Accent.TButton", "-text", "", "-width", 12});
  call({"pack", ".card", "-padx", 20, "-pady", 20});
  call({"pack", ".accent", "-padx", 20, "-pady", 20});
  auto near = [](test_support::Screenshot::Rgb got, std::string_view want) {
    const Rgba w = parse_color(want);
    return std::abs(got.r - w.r) <= 8 && std::abs(got.g - w.g) <= 8 && std::abs(got.b - w.b) <= 8;
  };
  // Other tests' windows share the display and may cover ours for a moment: raise it and look again
  // until the pixel shows the colour or the deadline passes.
  auto shows = [&](const std::string& widget, double fx, double fy, std::string_view want) {
    test_support::Screenshot::Rgb got{};
    const bool seen = test_support::pump_until(*interp, [&] {
      call({"raise", "."});
      const auto shot = test_support::grab_window(*interp, widget);
      got = shot.at(static_cast<int>((shot.width - 1) * fx), static_cast<int>((shot.height - 1) * fy));
      return near(got, want);
    });
    return seen ? ::testing::AssertionSuccess()
                : ::testing::AssertionFailure() << widget << " shows " << got.r << "," << got.g << "," << got.b
                                                << " instead of " << want;
  };
  EXPECT_TRUE(shows(".accent", 0.5, 0.5, "#007aff"));
  call({".accent", "state", "disabled"});
  EXPECT_TRUE(shows(".accent", 0.5, 0.5, "#192639"));
  EXPECT_TRUE(shows(".card", 0.5, 0.5, CARD));
  EXPECT_TRUE(shows(".card", 0, 0, BG));
  test_support::grab_window(*interp, ".").save_png(test_support::artifact_path("theme_widgets.png"));
}

// Each surface is stored composed on its ground (surfaces.h), which must be the background that Tk
// paints under the picture: every widget's layout starts with a background element in its style's
// background colour; a notebook's tabs have none of their own and sit on the notebook's.
TEST_F(ThemeTk, EachSurfaceIsComposedOnTheBackgroundOfTheStyleThatDrawsIt) {
  const auto images = apply_theme(*interp, kPictures);
  for (const NamedSurface& surface : theme_surfaces()) {
    const std::string name(surface.name);
    std::vector<std::string> styles;
    if (name == "card") styles = {"Rounded.Card.TFrame"};
    else if (name.rfind("nav.", 0) == 0) styles = {"Navigation.TLabel"};
    else if (name.rfind("tab", 0) == 0) styles = {"TNotebook"};
    else styles = {name.substr(0, name.rfind('.'))};  // "Quiet.TButton.down": Quiet.TButton
    for (const std::string& style : styles) {
      EXPECT_EQ(call({"ttk::style", "lookup", style, "-background"}), surface.ground) << name << " in " << style;
    }
  }
}

TEST_F(ThemeTk, StepIconsAre24PixelPhotos) {
  for (const auto& step : step_icons()) {
    const tk::Photo icon = read_photo(*interp, theme_picture_path(kPictures, step.name));
    EXPECT_EQ(icon.width(), 24);
    EXPECT_EQ(icon.height(), 24);
    EXPECT_FALSE(interp->call({icon.name(), "transparency", "get", 12, 12}).to_bool());
  }
}

TEST_F(ThemeTk, TitleBarColourValues) {
  EXPECT_EQ(color(BG), 0x23140cu);
  EXPECT_EQ(color(TEXT), 0xfff5ecu);
  EXPECT_EQ(color(LINE), 0x5e4129u);
  // Elsewhere than on Windows it leaves the window alone.
  const std::string before = call({"wm", "attributes", "."});
  style_title_bar(*interp, ".");
  EXPECT_EQ(call({"wm", "attributes", "."}), before);
}

// ---- header banner ---------------------------------------------------------------------------------

class HeaderTk : public ThemeTk {
 protected:
  void SetUp() override {
    ThemeTk::SetUp();
    call({"canvas", ".header", "-width", 300, "-height", 104, "-background", BG, "-highlightthickness", 0});
    call({"pack", ".header", "-fill", "x"});
    // Let the root take the canvas's size before anything is measured.
    ASSERT_TRUE(test_support::pump_until(*interp, [&] { return width() == 300; }));
  }
  int width() { return static_cast<int>(interp->call({"winfo", "width", ".header"}).to_int()); }
  void resize(int w) {
    call({"wm", "geometry", ".", std::to_string(w) + "x104"});
    ASSERT_TRUE(test_support::pump_until(*interp, [&] { return width() == w; }));
  }
  bool settle(HeaderCanvas& header) {
    return test_support::pump_until(*interp, [&] { return !header.ribbon_pending; });
  }
  std::string pixel(const tk::Photo& photo, int x, int y) {
    return interp->call({photo.name(), "get", x, y}).str();
  }

  const std::filesystem::path missing = "/nonexistent/ui_assets/ruzivez-orave-header.png";
};

TEST_F(HeaderTk, BurstOfSizeChangesGivesOneRedraw60MsAfterTheLast) {
  HeaderCanvas header(*interp, ".header", missing);
  const size_t commands = interp->call({"info", "commands"}).to_list().size();
  // Three changes at once, then one more 30 ms later.
  for (int i = 0; i < 3; ++i) schedule_header(header);
  const auto first = Clock::now();
  ASSERT_TRUE(test_support::pump_until(*interp, [&] { return Clock::now() - first >= std::chrono::milliseconds(30); }));
  EXPECT_EQ(header.draws, 0);
  schedule_header(header);
  const auto last = Clock::now();
  EXPECT_EQ(interp->pending_timers(), 1u);
  ASSERT_TRUE(test_support::pump_until(*interp, [&] { return header.draws > 0; }));
  EXPECT_GE(Clock::now() - last, std::chrono::milliseconds(60));
  EXPECT_EQ(header.draws, 1);
  EXPECT_FALSE(header.ribbon_pending);
  EXPECT_EQ(interp->pending_timers(), 0u);
  // Neither the timers nor the draw leave a command behind.
  EXPECT_EQ(interp->call({"info", "commands"}).to_list().size(), commands);
}

TEST_F(HeaderTk, WidthIsAtLeast500AndAnUnchangedWidthDrawsNothing) {
  HeaderCanvas header(*interp, ".header", missing);
  schedule_header(header);
  ASSERT_TRUE(settle(header));
  EXPECT_EQ(header.ribbon_width, 500);
  EXPECT_EQ(header.ribbon_image.width(), 500);
  EXPECT_EQ(header.ribbon_image.height(), 104);

  resize(420);  // still under 500: the same banner
  schedule_header(header);
  ASSERT_TRUE(settle(header));
  EXPECT_EQ(header.draws, 1);

  resize(760);
  schedule_header(header);
  ASSERT_TRUE(settle(header));
  EXPECT_EQ(header.draws, 2);
  EXPECT_EQ(header.ribbon_width, 760);
  EXPECT_EQ(header.ribbon_image.width(), 760);
}

TEST_F(HeaderTk, RedrawsKeepOneImageItemAndTwoTextItemsAndReleaseTheOldPicture) {
  HeaderCanvas header(*interp, ".header", missing);
  schedule_header(header);
  ASSERT_TRUE(settle(header));
  const std::string first_photo = header.ribbon_image.name();
  resize(900);
  schedule_header(header);
  ASSERT_TRUE(settle(header));
  ASSERT_EQ(header.draws, 2);
  EXPECT_FALSE(has_image(first_photo));

  const auto items = interp->call({".header", "find", "all"}).to_strings();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], *header.ribbon_item);
  EXPECT_EQ(call({".header", "type", items[0]}), "image");
  EXPECT_EQ(call({".header", "itemcget", items[0], "-image"}), header.ribbon_image.name());
  EXPECT_EQ(call({".header", "coords", items[0]}), "0.0 0.0");
  const struct {
    const char* coords;
    const char* text;
    const char* fill;
    int size;
    Weight weight;
  } texts[] = {{"20.0 18.0", "Your photos. Safely on your PC.", "#f0f7ff", 20, Weight::Bold},
               {"21.0 58.0", "A seamless journey from iPhone to PC.", "#aac9e9", 10, Weight::Normal}};
  for (int i = 0; i < 2; ++i) {
    const std::string& item = items[i + 1];
    EXPECT_EQ(call({".header", "type", item}), "text");
    EXPECT_EQ(call({".header", "coords", item}), texts[i].coords);
    EXPECT_EQ(call({".header", "itemcget", item, "-text"}), texts[i].text);
    EXPECT_EQ(call({".header", "itemcget", item, "-fill"}), texts[i].fill);
    EXPECT_EQ(call({".header", "itemcget", item, "-anchor"}), "nw");
    EXPECT_EQ(interp->call({".header", "itemcget", item, "-font"}).to_strings(), ui_font(texts[i].size, texts[i].weight));
  }
}

TEST_F(HeaderTk, MissingFileGivesABackgroundBannerWithRoundedCorners) {
  HeaderCanvas header(*interp, ".header", missing);
  schedule_header(header);
  ASSERT_TRUE(settle(header));
  const Rgba bg = parse_color(BG);
  const std::string bg_text = std::to_string(bg.r) + " " + std::to_string(bg.g) + " " + std::to_string(bg.b);
  EXPECT_EQ(pixel(header.ribbon_image, 250, 52), bg_text);
  EXPECT_TRUE(interp->call({header.ribbon_image.name(), "transparency", "get", 0, 0}).to_bool());
  EXPECT_TRUE(interp->call({header.ribbon_image.name(), "transparency", "get", 499, 103}).to_bool());
  EXPECT_FALSE(interp->call({header.ribbon_image.name(), "transparency", "get", 250, 0}).to_bool());
}

TEST_F(HeaderTk, TheProjectsBannerIsReadOnceAndShown) {
  HeaderCanvas header(*interp, ".header", VARNELO_SOURCE_DIR "/ui_assets/ruzivez-orave-header.png");
  schedule_header(header);
  ASSERT_TRUE(settle(header));
  ASSERT_TRUE(header.ribbon_source);
  EXPECT_EQ(header.ribbon_source->width, 2400);
  // The banner is lighter on the right, where the pictures are, than under the text on the left.
  auto green = [&](int x) {
    std::istringstream rgb(pixel(header.ribbon_image, x, 52));
    int r = 0, g = 0;
    rgb >> r >> g;
    return g;
  };
  EXPECT_GT(green(450), green(30));
  resize(900);
  schedule_header(header);
  ASSERT_TRUE(settle(header));
  call({"raise", "."});
  test_support::grab_window(*interp, ".").save_png(test_support::artifact_path("header_banner.png"));
}

TEST_F(HeaderTk, AnUnreadableSourceFailsTheDrawAndLeavesTheStateForTheNextTry) {
  test_support::ScratchDir dir;
  const std::string path = dir / "ruzivez-orave-header.png";
  std::ofstream(path) << "not a picture";
  HeaderCanvas header(*interp, ".header", path);
  EXPECT_THROW(draw_header(header), std::exception);
  EXPECT_FALSE(header.ribbon_source);
  EXPECT_FALSE(header.ribbon_width);
  EXPECT_FALSE(header.ribbon_item);
  EXPECT_TRUE(interp->call({".header", "find", "all"}).to_strings().empty());
}

TEST_F(HeaderTk, DestroyingTheStateCancelsAPendingRedraw) {
  {
    HeaderCanvas header(*interp, ".header", missing);
    schedule_header(header);
    EXPECT_EQ(interp->pending_timers(), 1u);
  }
  EXPECT_EQ(interp->pending_timers(), 0u);
}

// ---- resources ------------------------------------------------------------------------------------

TEST(Resources, PicturesAreFoundBesideTheProgramOrInItsInstalledShareFolder) {
  test_support::ScratchDir dir;
  const std::filesystem::path root = dir.path();
  std::filesystem::create_directories(root / "build" / "ui_assets");
  std::filesystem::create_directories(root / "usr" / "bin");
  std::filesystem::create_directories(root / "usr" / "share" / "varnelo" / "ui_assets");
  std::filesystem::create_directories(root / "bare");
  EXPECT_EQ(resource_root_for(root / "build" / "varnelo"), root / "build");
  EXPECT_EQ(resource_root_for(root / "usr" / "bin" / "varnelo"), root / "usr" / "share" / "varnelo");
  EXPECT_EQ(resource_root_for(root / "bare" / "varnelo"), root / "bare");
}

// ---- fonts -----------------------------------------------------------------------------------------

// Every text of a fixed-width place that does not wrap fits its room. In the 214-pixel sidebar: 166
// pixels between its 24-pixel paddings; a sidebar button's label 166 less the element's borders
// (2 × 9) and the button's padding (2 × 8); a step's text 214 less 2 × 12 padding, 2 × 9 borders,
// 2 × 2 padding and the 24-pixel icon. The preview panel is 180 pixels wide; list headings have their
// column's width less 2 × 8 padding.
TEST_F(ThemeTk, FixedWidthTextsFitTheirRoom) {
#ifndef _WIN32
  EXPECT_EQ(interp->call({"font", "actual", font(10), "-family"}).str(), ui_font_family());
  EXPECT_EQ(interp->call({"font", "actual", mono_font_word(9), "-family"}).str(), mono_font_family());
#endif
  const struct {
    const char* text;
    int size;
    Weight weight;
    int room;
  } texts[] = {
      {"Varnelo", 14, Weight::Bold, 166},
      {"YOUR TRANSFER", 8, Weight::Bold, 166},
      {"Unlock and trust this PC", 9, Weight::Normal, 166},
      {"Scan your photo library", 9, Weight::Normal, 166},
      {"Bring everything home", 9, Weight::Normal, 166},
      {"ON YOUR DEVICE", 8, Weight::Bold, 166},
      {"Made for peace of mind", 10, Weight::Bold, 166},
      {"USB transfer to your PC.", 9, Weight::Normal, 166},
      {"Originals stay on your phone.", 9, Weight::Normal, 166},
      {"by Orrelwick", 7, Weight::Normal, 166},
      {"Connection help", 10, Weight::Normal, 132},
      {"Open diagnostic log", 10, Weight::Normal, 132},
      {"  Connect", 10, Weight::Normal, 144},
      {"  Discover", 10, Weight::Normal, 144},
      {"  Save", 10, Weight::Normal, 144},
      {"LATEST SAVED", 8, Weight::Bold, 180},
      {"FOLDER", 8, Weight::Bold, 105 - 16},
      {"SIZE", 8, Weight::Bold, 70 - 16},
  };
  for (const auto& t : texts) {
    const long long width = interp->call({"font", "measure", font(t.size, t.weight), t.text}).to_int();
    RecordProperty(t.text, static_cast<int>(width));
    EXPECT_LE(width, t.room) << t.text;
  }
}

}  // namespace
}  // namespace ambersheen
