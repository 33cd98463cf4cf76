// The layout, built once: styles and cards, the sidebar, the main column with its cards, notebook
// and footer, the lists and the option controls.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <tuple>

#include "window/activity_page.h"
#include "window/app_window.h"
#include "window/destination.h"
#include "window/library_page.h"
#include "window/list_view.h"
#include "window/needs_attention_page.h"
#include "window/overview.h"
#include "window/services/surfaces.h"
#include "window/status_card.h"
#include "window/storage_box.h"
#include "window/theme_seam.h"
#include "window/tk/tk.h"
#include "window/window_pictures.h"

namespace gui {

using theme::font;

namespace {

// The steps in the order of their icons (ambersheen::step_icons()).
struct Step {
  // Stands to the right of the icon in one label; the two leading spaces keep them apart.
  const char* text;
  const char* caption;
};
// build_sidebar() walks this array with a fixed count of three and uses the same index for the
// icons, so a new step needs an entry here, an icon and a changed loop.
constexpr Step kSteps[] = {
    {"  Connect", "Unlock and trust this PC"},
    {"  Discover", "Scan your photo library"},
    {"  Save", "Bring everything home"},
};

// The mark as the sidebar shows it (fitted into 56 × 56), drawn ahead of time into the theme folder.
tk::Photo read_mark(tk::Interp& tcl, const std::filesystem::path& pictures) {
  // The error is rethrown with a sentence that says which picture failed, and the original reason
  // is kept at its end.
  try {
    return theme::read_photo(tcl, ambersheen::theme_picture_path(pictures, ambersheen::kSidebarMarkName));
  } catch (const std::exception& e) {
    throw tk::Error(std::string("The maker's mark could not be read: ") + e.what());
  }
}

}  // namespace

// The root window's path is itself the separator, so it must not be doubled: "." and "main" give
// ".main", while ".side" and "mark" give ".side.mark". A name may hold dots to reach a grandchild,
// as in "head.title", provided the widget in between exists already.
std::string AppWindow::child(const std::string& parent, const std::string& name) {
  return (parent == "." ? "" : parent) + "." + name;
}

// Runs before the widgets are built: entries in Tk's option database affect only widgets created
// after them. The open list of a combobox is a classic Tk listbox that ttk styles do not reach,
// which is why its colours are set this way.
void AppWindow::build_styles() {
  tk::Interp& tcl = *interp_;
  tcl.call({"option", "add", "*TCombobox*Listbox.background", theme::CARD});
  tcl.call({"option", "add", "*TCombobox*Listbox.foreground", theme::TEXT});
  // The row under the pointer in an open list is its selection.
  tcl.call({"option", "add", "*TCombobox*Listbox.selectBackground", theme::SELECTION});
  tcl.call({"option", "add", "*TCombobox*Listbox.selectForeground", theme::SELECTED_TEXT});
  // The switch to clam comes before apply_theme(), because ttk::style settings go to the theme in
  // use at that moment.
  tcl.call({"ttk::style", "theme", "use", "clam"});
  pictures_->theme = theme::apply_theme(tcl, theme::theme_folder(resource_dir()));
}

// Creates the frame but does not place it: the caller packs it or adds it to the notebook. The
// counter runs on across all parents and is also used for list names, so with the counter at 4 the
// next card under .main is ".main.card5", and no number is used twice.
std::string AppWindow::card(const std::string& parent) {
  std::string path = child(parent, "card" + std::to_string(++child_counter_));
  interp_->call({"ttk::frame", path, "-style", "Rounded.Card.TFrame", "-padding", 10});
  return path;
}

// The sidebar is built first for two reasons: it claims the left edge before the main column takes
// the remaining width, and its step labels are what the overview highlights.
void AppWindow::build_ui() { build_main_column(build_sidebar()); }

// Returns the paths of the step labels in the order Connect, Discover, Save.
std::vector<std::string> AppWindow::build_sidebar() {
  tk::Interp& tcl = *interp_;
  const std::string side = w_.sidebar = ".side";
  tcl.call({"frame", side, "-background", theme::SIDE, "-width", 214});
  tcl.call({"pack", side, "-side", "left", "-fill", "y"});
  // Without this the frame would shrink or grow to fit its children and lose the fixed width of
  // 214.
  tcl.call({"pack", "propagate", side, 0});

  const std::filesystem::path pictures = theme::theme_folder(resource_dir());
  // No fallback: a window without its mark is a broken installation, reported at start-up.
  pictures_->mark = read_mark(tcl, pictures);
  // The label refers to the picture by name, so the photo object stays in pictures_ for as long as
  // the label shows it.
  tcl.call({"label", child(side, "mark"), "-background", theme::SIDE, "-image", pictures_->mark.name()});
#ifndef _WIN32
  // X11 takes no .ico: the mark is the window's icon.
  tcl.call({"wm", "iconphoto", ".", "-default", pictures_->mark.name()});
#endif
  tcl.call({"pack", child(side, "mark"), "-anchor", "w", "-padx", 20, "-pady", tk::List{10, 4}});

  // Makes a text label in the sidebar's colours and returns its path without packing it, so each
  // caller chooses the spacing and can configure the label first.
  auto side_label = [&](const std::string& name, const std::string& text, std::string_view fg, tk::Word f) {
    std::string path = child(side, name);
    tcl.call({"label", path, "-text", text, "-background", theme::SIDE, "-foreground", fg, "-font", f});
    return path;
  };
  tcl.call({"pack", side_label("name", "Varnelo", theme::TEXT, font(14, true)), "-anchor", "w", "-padx", 24});
  std::string tagline = side_label("tagline", "Your photos. Safely on your PC.", theme::MUTED, font(9));
  // The wrap width is the sidebar's 214 less the padding of 24 on each side: 214 - 48 = 166.
  tcl.call({tagline, "configure", "-wraplength", 166, "-justify", "left"});
  tcl.call({"pack", tagline, "-anchor", "w", "-padx", 24, "-pady", tk::List{4, 24}});
  tcl.call({"pack", side_label("heading", "YOUR TRANSFER", theme::MUTED, font(8, true)), "-anchor", "w", "-padx", 24,
            "-pady", tk::List{0, 18}});

  // The photos are loaded in the order of step_icons() and all of them are in place before the
  // loop below takes them by index.
  for (const auto& icon : ambersheen::step_icons())
    pictures_->steps.push_back(theme::read_photo(tcl, ambersheen::theme_picture_path(pictures, icon.name)));
  std::vector<std::string> steps;
  for (int i = 0; i < 3; ++i) {
    std::string step = child(side, "step" + std::to_string(i));
    tcl.call({"ttk::label", step, "-style", "Navigation.TLabel", "-text", kSteps[i].text, "-image",
              pictures_->steps[i].name(), "-compound", "left", "-anchor", "w"});
    // The step labels are inset by 12 and their captions by 24.
    tcl.call({"pack", step, "-fill", "x", "-padx", 12});
    steps.push_back(step);
    std::string caption = side_label("caption" + std::to_string(i), kSteps[i].caption, theme::MUTED, font(9));
    tcl.call({"pack", caption, "-anchor", "w", "-padx", 24, "-pady", tk::List{3, 6}});
  }

  const std::string box = child(side, "storage");
  tcl.call({"frame", box, "-background", theme::SIDE});
  tcl.call({"pack", box, "-fill", "x", "-padx", 24, "-pady", tk::List{8, 0}});
  // The command can be registered before the box exists because it looks up storage_ when it runs,
  // not here. The box itself needs the command's name in its constructor.
  const std::string resized = command("storage_resized", [this] { storage_->draw(); });
  storage_ = std::make_unique<StorageBox>(tcl, box, resized);

  // The foot of the sidebar takes its room before the storage box: however many lines the device's
  // texts wrap to, they can only crowd the box, never push the help buttons out of the window.
  const std::string support = child(side, "support");
  tcl.call({"frame", support, "-background", theme::SIDE});
  // Widgets packed to the bottom stack upwards in packing order. Credit and then support each go
  // in just before the box, giving the order credit, support, box, so the credit is the lowest
  // line.
  tcl.call({"pack", side_label("credit", "by Orrelwick", theme::MUTED, font(7)), "-side", "bottom", "-anchor", "w",
            "-padx", 24, "-pady", tk::List{0, 8}, "-before", box});
  tcl.call({"pack", support, "-side", "bottom", "-fill", "x", "-padx", 24, "-pady", 18, "-before", box});
  tcl.call({"label", child(support, "title"), "-text", "Made for peace of mind", "-background", theme::SIDE,
            "-foreground", theme::ACCENT, "-font", font(10, true)});
  tcl.call({"pack", child(support, "title"), "-anchor", "w"});
  tcl.call({"label", child(support, "text"), "-text", "USB transfer to your PC.\nOriginals stay on your phone.",
            "-justify", "left", "-background", theme::SIDE, "-foreground", theme::MUTED, "-font", font(9)});
  tcl.call({"pack", child(support, "text"), "-anchor", "w", "-pady", tk::List{8, 16}});
  tcl.call({"ttk::button", child(support, "help"), "-text", "Connection help", "-style", "Sidebar.TButton",
            "-command", tcl.script(command("show_help", [this] { show_help(); }))});
  tcl.call({"pack", child(support, "help"), "-fill", "x"});
  tcl.call({"ttk::button", child(support, "log"), "-text", "Open diagnostic log", "-style", "Sidebar.TButton",
            "-command", tcl.script(command("open_log", [this] { open_log(); }))});
  tcl.call({"pack", child(support, "log"), "-fill", "x", "-pady", tk::List{8, 0}});
  return steps;
}

// The order matters. The notebook must exist before the four pages are filled, since each page is
// built in one of its tab frames, and the footer comes after it because it is packed relative to
// w_.tabs. The cards packed above the notebook appear in the order they are built.
void AppWindow::build_main_column(std::vector<std::string> steps) {
  tk::Interp& tcl = *interp_;
  const std::string main = ".main";
  // A list of four is left, top, right, bottom: 26 at the sides, 18 above and 12 below.
  tcl.call({"ttk::frame", main, "-padding", tk::List{26, 18, 26, 12}});
  tcl.call({"pack", main, "-side", "left", "-fill", "both", "-expand", 1});
  build_header(main);
  // The overview row and the figures; the steps it highlights are the sidebar's.
  overview_ = std::make_unique<Overview>(
      tcl, main, [this](const std::string& parent) { return card(parent); }, std::move(steps));
  build_destination_card(main);
  build_status_card(main);
  build_notebook(main);
  build_library_page();
  build_options();
  build_activity_page();
  build_issues_page();
  build_footer(main);
}

// The header banner, drawn again when its canvas changes size.
void AppWindow::build_header(const std::string& main) {
  tk::Interp& tcl = *interp_;
  w_.header_canvas = child(main, "header");
  // A canvas reserves a border for its focus ring by default; zero removes it so that the banner
  // reaches the edges.
  tcl.call({"canvas", w_.header_canvas, "-height", 104, "-background", theme::BG, "-highlightthickness", 0});
  tcl.call({"pack", w_.header_canvas, "-fill", "x"});
  pictures_->header = std::make_unique<ambersheen::HeaderCanvas>(tcl, w_.header_canvas,
                                                      resource_dir() / "ui_assets" / "ruzivez-orave-header.png");
  // Tk sends <Configure> when the canvas gets its first size as well as on later resizes, so the
  // binding also covers the first layout.
  tcl.bind(w_.header_canvas, "<Configure>", command("header_resized", [this] { ambersheen::schedule_header(*pictures_->header); }));
}

// The destination card: the folder, Open folder and the folder chooser.
void AppWindow::build_destination_card(const std::string& main) {
  tk::Interp& tcl = *interp_;
  const std::string dest = card(main);
  tcl.call({"pack", dest, "-fill", "x", "-pady", tk::List{0, 12}});
  tcl.call({"ttk::frame", child(dest, "head"), "-style", "Card.TFrame"});
  tcl.call({"pack", child(dest, "head"), "-fill", "x", "-pady", tk::List{0, 5}});
  tcl.call({"ttk::label", child(dest, "head.title"), "-text", "Save your memories to", "-style", "Section.TLabel"});
  tcl.call({"pack", child(dest, "head.title"), "-side", "left"});
  tcl.call({"ttk::button", child(dest, "head.open"), "-text", "Open folder \xe2\x86\x97", "-style", "Quiet.TButton",
            "-command", tcl.script(command("open_destination", [this] { open_destination(); }))});
  tcl.call({"pack", child(dest, "head.open"), "-side", "right"});
  tcl.call({"ttk::frame", child(dest, "row"), "-style", "Card.TFrame"});
  tcl.call({"pack", child(dest, "row"), "-fill", "x"});
  // The entry is tied to this variable in both directions: it opens with the default folder, and
  // the variable follows what the user types or what code sets.
  tcl.set_var(kDestVar, default_destination().string());
  w_.dest_entry = child(dest, "row.entry");
  tcl.call({"ttk::entry", w_.dest_entry, "-textvariable", tk::Interp::var_name(kDestVar)});
  tcl.call({"pack", w_.dest_entry, "-side", "left", "-fill", "x", "-expand", 1, "-padx", tk::List{0, 10}});
  w_.browse_btn = child(dest, "row.browse");
  tcl.call({"ttk::button", w_.browse_btn, "-text", "Choose folder\xe2\x80\xa6", "-command",
            tcl.script(command("on_browse", [this] { on_browse(); }))});
  tcl.call({"pack", w_.browse_btn, "-side", "left"});
  // Each pair holds a control and the Tk state it has while it can be used. Open folder is left
  // out of the list.
  inputs_.emplace_back(w_.dest_entry, "normal");
  inputs_.emplace_back(w_.browse_btn, "normal");
}

// The status and controls card, a panel of its own.
void AppWindow::build_status_card(const std::string& main) {
  tk::Interp& tcl = *interp_;
  const std::string status = card(main);
  tcl.call({"pack", status, "-fill", "x", "-pady", tk::List{0, 14}});
  // The fields are filled by position and are all command names, so the compiler would not notice
  // two of them swapped; the order must match StatusCard::Commands.
  const StatusCard::Commands commands{command("on_scan", [this] { on_scan(); }),
                                      command("on_transfer", [this] { on_transfer(); }),
                                      command("on_stop", [this] { on_stop(); }),
                                      command("on_pause", [this] { on_pause(); })};
  status_ = std::make_unique<StatusCard>(tcl, status, commands);
}

// The notebook and its four pages, filled by the build_*_page functions and build_options.
void AppWindow::build_notebook(const std::string& main) {
  tk::Interp& tcl = *interp_;
  w_.tabs = child(main, "tabs");
  tcl.call({"ttk::notebook", w_.tabs});
  tcl.call({"pack", w_.tabs, "-fill", "both", "-expand", 1});
  // The pages are children of the notebook and are not packed, because adding them as tabs lets
  // the notebook place and size them.
  w_.files_tab = card(w_.tabs);
  w_.options_tab = card(w_.tabs);
  w_.activity_tab = card(w_.tabs);
  w_.issues_tab = card(w_.tabs);
  // The order of this array is the order of the tabs.
  const std::pair<const std::string*, const char*> pages[] = {
      {&w_.files_tab, "Library"}, {&w_.options_tab, "Options"}, {&w_.activity_tab, "Activity"},
      {&w_.issues_tab, "Needs attention"}};
  for (const auto& [page, text] : pages) tcl.call({w_.tabs, "add", *page, "-text", text});
}

// The Library page, a panel of its own.
void AppWindow::build_library_page() {
  const std::string help = command("show_library_help", [this] { show_library_help(); });
  // A bare name, not a path: LibraryPage puts the list inside its own body frame. The number comes
  // from the counter that card() uses.
  const std::string list_name = "list" + std::to_string(++child_counter_);
  library_ = std::make_unique<LibraryPage>(*interp_, w_.files_tab, list_name, help);
}

// The Activity page, a panel of its own.
void AppWindow::build_activity_page() {
  activity_ = std::make_unique<ActivityPage>(*interp_, w_.activity_tab);
}

// The Needs attention page, a panel of its own.
void AppWindow::build_issues_page() {
  const std::string retry = command("on_retry_failed", [this] { on_retry_failed(); });
  const std::string details = command("show_issue_details", [this] { show_issue_details(); });
  // Unlike the Library page, this page is given the full path of its list frame, a direct child of
  // the tab.
  const std::string list_frame = child(w_.issues_tab, "list" + std::to_string(++child_counter_));
  issues_ = std::make_unique<NeedsAttentionPage>(*interp_, w_.issues_tab, list_frame, retry, details);
}

// The footer, packed before the notebook so it keeps its height at the bottom.
void AppWindow::build_footer(const std::string& main) {
  tk::Interp& tcl = *interp_;
  w_.footer = child(main, "footer");
  tcl.call({"ttk::frame", w_.footer});
  tcl.call({"pack", w_.footer, "-side", "bottom", "-fill", "x", "-pady", tk::List{8, 0}, "-before", w_.tabs});
  tcl.call({"ttk::label", child(w_.footer, "note"), "-text",
            "Local copies  \xc2\xb7  Verified recovery  \xc2\xb7  Originals preserved", "-style", "Muted.TLabel", "-font",
            font(8)});
  tcl.call({"pack", child(w_.footer, "note"), "-side", "left"});
  w_.report_btn = child(w_.footer, "report");
  tcl.call({"ttk::button", w_.report_btn, "-text", "Open transfer report \xe2\x86\x97", "-style", "Quiet.TButton",
            "-command", tcl.script(command("open_manifest", [this] { open_manifest(); }))});
  tcl.call({"pack", w_.report_btn, "-side", "right"});
}

// Builds a table with a vertical scrollbar in a new frame and returns the path of the treeview,
// which callers use to insert and delete rows. Each column is a key, a heading and a starting
// width. The frame's parent must exist already, and the frame is packed here.
std::string build_list_view(tk::Interp& tcl, const std::string& frame,
                            const std::vector<std::tuple<std::string, std::string, int>>& columns) {
  tcl.call({"ttk::frame", frame, "-style", "Card.TFrame"});
  tcl.call({"pack", frame, "-fill", "both", "-expand", 1});
  // The treeview needs its column keys when it is created; the headings and widths are then set by
  // key.
  tk::List keys;
  for (const auto& column : columns) keys.push(std::get<0>(column));
  const std::string tv = frame + ".tv";
  // Showing just the headings hides the treeview's built-in tree column, so the declared columns
  // are the whole table. The height of 4 rows is what the list asks for, and packing lets it grow
  // beyond that.
  tcl.call({"ttk::treeview", tv, "-columns", keys, "-show", "headings", "-height", 4});
  for (const auto& [key, heading, width] : columns) {
    tcl.call({tv, "heading", key, "-text", heading, "-anchor", "w"});
    // Stretching columns share the extra width when the window is wider than the sum of their
    // widths; none is narrowed below 60.
    tcl.call({tv, "column", key, "-width", width, "-minwidth", 60, "-stretch", 1});
  }
  const std::string scroll = frame + ".scroll";
  // Tk appends the scroll position to this command, so a drag to the middle runs "<tv> yview
  // moveto 0.5". A list keeps the path and the word yview as separate arguments.
  tcl.call({"ttk::scrollbar", scroll, "-command", tk::List{tv, "yview"}});
  // Packed before the treeview so that the bar keeps its width when space is short and the table
  // gives way.
  tcl.call({"pack", scroll, "-side", "right", "-fill", "y"});
  tcl.call({"pack", tv, "-fill", "both", "-expand", 1});
  // The other half of the link: the treeview reports its visible range, so the bar also follows
  // the wheel and keyboard and changes with the number of rows.
  tcl.call({tv, "configure", "-yscrollcommand", tk::List{scroll, "set"}});
  return tv;
}

void AppWindow::build_options() {
  tk::Interp& tcl = *interp_;
  const std::string opts = w_.options_tab;
  const std::string filters = child(opts, "filters");
  tcl.call({"ttk::frame", filters, "-style", "Card.TFrame"});
  tcl.call({"pack", filters, "-fill", "x"});
  // The starting values are set before the comboboxes are made. Each must be spelled like an entry
  // in its own list below, or the box would show a choice the list does not offer.
  tcl.set_var(kTypeVar, "All media");
  tcl.set_var(kYearVar, "All years");
  tcl.set_var(kMonthVar, "All months");
  tcl.set_var(kWorkersVar, "3");

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  tk::List years{"All years"};
  // tm_year counts from 1900, so 124 means 2024. The list runs down from the current local year to
  // 2000: in 2024 it holds "All years" and 25 years. It is made once, so a window left open over
  // New Year does not gain the new one.
  for (int y = local.tm_year + 1900; y >= 2000; --y) years.push(std::to_string(y));
  tk::List months{"All months"};
  for (int m = 1; m <= 12; ++m) {
    // Room for two digits and the terminator. Months are padded, so 3 becomes "03".
    char text[3];
    std::snprintf(text, sizeof text, "%02d", m);
    months.push(text);
  }
  struct Filter {
    const char* label;
    const char* var;
    tk::Word values;
    int width;
    // Whether picking a value runs invalidate_scan(). The three filters that choose the media do;
    // the number of connections does not.
    bool invalidates;
  };
  const Filter defs[] = {
      {"Include", kTypeVar, tk::List{"All media", "Photos", "Videos"}, 13, true},
      {"Year", kYearVar, years, 10, true},
      {"Month", kMonthVar, months, 10, true},
      {"Connections", kWorkersVar, tk::List{"1", "2", "3", "4", "5", "6", "7", "8"}, 5, false},
  };
  // One command serves every filter that needs it, so it is registered once, ahead of the loop.
  std::string invalidate = command("invalidate_scan", [this] { invalidate_scan(); });
  for (int i = 0; i < 4; ++i) {
    const Filter& def = defs[i];
    std::string group = child(filters, "group" + std::to_string(i));
    tcl.call({"ttk::frame", group, "-style", "Card.TFrame"});
    tcl.call({"grid", group, "-row", 0, "-column", i, "-sticky", "w", "-padx", tk::List{0, 14}});
    tcl.call({"ttk::label", child(group, "label"), "-text", def.label, "-style", "CardMuted.TLabel", "-font", font(9)});
    tcl.call({"pack", child(group, "label"), "-anchor", "w", "-pady", tk::List{0, 4}});
    std::string combo = child(group, "combo");
    // Read-only here means that the user can pick from the list but not type, so user input cannot
    // put a text outside the list into the variable.
    tcl.call({"ttk::combobox", combo, "-textvariable", tk::Interp::var_name(def.var), "-values", def.values, "-width",
              def.width, "-state", "readonly"});
    tcl.call({"pack", combo, "-anchor", "w"});
    // Recorded as "readonly", not "normal" as for the other inputs: a combobox set to normal would
    // accept free text.
    inputs_.emplace_back(combo, "readonly");
    // Tk sends this event when the user picks from the list, not when code sets the variable, so
    // assigning the defaults does not invalidate anything.
    if (def.invalidates) tcl.bind(combo, "<<ComboboxSelected>>", invalidate);
  }
  tcl.call({"ttk::label", child(opts, "hint"), "-text",
            "Dates use filenames or file-modified dates. Change filters, then scan again.", "-style",
            "CardMuted.TLabel", "-font", font(9)});
  tcl.call({"pack", child(opts, "hint"), "-anchor", "w", "-pady", tk::List{10, 6}});
  // 1 is ticked and 0 is not, the default values of a ttk checkbutton. They are set before the
  // boxes exist because a checkbutton whose variable is unset shows a third, undecided state.
  tcl.set_var(kFlattenVar, 1);
  tcl.set_var(kHeicVar, 0);
  tcl.set_var(kManifestVar, 1);
  const std::string row = child(opts, "options");
  tcl.call({"ttk::frame", row, "-style", "Card.TFrame"});
  tcl.call({"pack", row, "-fill", "x"});
  struct Check {
    int row, column;
    const char* text;
    const char* var;
  };
  // The first two options stand under each other in column 0, and the report option stands to the
  // right of the first.
  const Check checks[] = {
      {0, 0, "Save all files in one folder", kFlattenVar},
      {1, 0, "Add JPEG copies of HEIC photos (keep originals)", kHeicVar},
      {0, 1, "Save a CSV transfer report", kManifestVar},
  };
  int n = 0;
  for (const Check& c : checks) {
    std::string path = child(row, "check" + std::to_string(n++));
    tcl.call({"ttk::checkbutton", path, "-text", c.text, "-variable", tk::Interp::var_name(c.var)});
    // The long HEIC text in row 1 spans both columns. Kept to column 0 it would widen that column
    // and push the report option in row 0 to the right.
    tcl.call({"grid", path, "-row", c.row, "-column", c.column, "-sticky", "w", "-padx", tk::List{0, 16},
              "-columnspan", c.row != 0 ? 2 : 1});
    inputs_.emplace_back(path, "normal");
  }
}

}  // namespace gui
