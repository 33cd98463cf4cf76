// apply_theme: the named styles, image elements, layouts and state maps of the window.
#include <string>
#include <utility>

#include "window/services/ambersheen.h"
#include "window/services/surfaces.h"

namespace ambersheen {

namespace {

using Option = std::pair<std::string_view, tk::Word>;

// The words of `ttk::style`, one Tcl word each.
class Style {
 public:
  explicit Style(tk::Interp& interp) : interp_(interp) {}

  void configure(std::string_view style, std::initializer_list<Option> options) {
    call("configure", style, options);
  }
  // Each option takes its (state, value) pairs as one flat list; an empty list clears the option's map.
  void map(std::string_view style, std::initializer_list<Option> options) { call("map", style, options); }
  // The layout of one element (sticky "nsew") holding the next, and so on inwards.
  void layout(std::string_view style, std::initializer_list<std::string_view> nested) {
    std::optional<tk::Word> inner;
    for (auto it = std::rbegin(nested); it != std::rend(nested); ++it) {
      tk::List item{*it, "-sticky", "nsew"};
      if (inner) item.push("-children").push(*inner);
      inner = item;
    }
    interp_.call({"ttk::style", "layout", style, *inner});
  }
  // An image element: `images` is the normal picture followed by (state, picture) pairs.
  void image_element(std::string_view name, std::vector<tk::Word> images, std::initializer_list<Option> options) {
    std::vector<tk::Word> words{"ttk::style", "element", "create", name, "image", tk::List(std::move(images))};
    for (const auto& [option, value] : options) {
      words.emplace_back(option);
      words.push_back(value);
    }
    interp_.call(words);
  }

 private:
  void call(std::string_view verb, std::string_view style, std::initializer_list<Option> options) {
    std::vector<tk::Word> words{"ttk::style", verb, style};
    for (const auto& [option, value] : options) {
      words.emplace_back(option);
      words.push_back(value);
    }
    interp_.call(words);
  }

  tk::Interp& interp_;
};

struct ButtonRow {
  std::string_view style;
  std::string_view foreground;
  std::string_view background;
};

// Colours of the input fields.
constexpr std::string_view kField = "#0d1b2d";         // an entry's or combo box's field
constexpr std::string_view kDisabledFill = "#192639";  // a disabled field or button
constexpr std::string_view kDisabledText = "#71869d";  // the text of a disabled control
constexpr std::string_view kFocusBorder = "#1769d3";   // the border of the control with the keyboard focus
constexpr std::string_view kBoxBorder = "#4b7096";     // the border of a check box

tk::Word list_of(const std::vector<std::string>& words) {
  tk::List list;
  for (const std::string& w : words) list.push(w);
  return list;
}

// The first widget of `widget_class` under `window`, depth first (empty: none).
std::string first_of_class(tk::Interp& interp, const std::string& window, std::string_view widget_class) {
  for (const std::string& child : interp.call({"winfo", "children", window}).to_strings()) {
    if (interp.call({"winfo", "class", child}).str() == widget_class) return child;
    std::string found = first_of_class(interp, child, widget_class);
    if (!found.empty()) return found;
  }
  return "";
}

// Tk's folder chooser on X11 (tk_chooseDirectory) is drawn by Tk's own scripts: its frames, entry,
// buttons and scroll bar take the styles above, but its list of folders is a plain canvas that Tk 8.6
// makes white ("-background white"), with the names in the option database's foreground (black when it
// has none) and a name whose selection goes back to black. The list takes the lists' colours: the
// names' colour is in the option database before the chooser is first made; the background is set each
// time the chooser is shown; and a name whose selection goes is given the names' colour again at once.
// The chooser's window has the class TkChooseDir and its list is its one canvas; later versions of Tk
// take both colours from the Treeview style themselves.
void style_folder_chooser(tk::Interp& interp) {
  interp.call({"option", "add", "*TkChooseDir*Canvas.foreground", TEXT});
  const std::string deselected = interp.add_command("folder_list_drawn", [&interp](const tk::Args& args) {
    // An execution trace: the command as a list, its code, its result, the operation.
    const std::vector<std::string> words = args[0].to_strings();
    if (words.size() == 5 && words[1] == "itemconfigure" && words[2] == "selectionText" && words[3] == "-fill" &&
        words[4] == "black") {
      interp.call({words[0], "itemconfigure", "selectionText", "-fill", TEXT});
    }
  });
  const std::string shown = interp.add_command("folder_chooser_shown", [&interp, deselected](const tk::Args& args) {
    const std::string list = first_of_class(interp, args.str(0), "Canvas");
    if (list.empty()) return;
    interp.call({list, "configure", "-background", CARD});
    interp.call({list, "itemconfigure", "text && !selectionText", "-fill", TEXT});
    // Once per list: a trace that is not there is not removed.
    interp.call({"trace", "remove", "execution", list, "leave", deselected});
    interp.call({"trace", "add", "execution", list, "leave", deselected});
  });
  interp.bind("TkChooseDir", "<Map>", shown, {"%W"});
}

}  // namespace

tk::Word font(int size, Weight weight) { return list_of(ui_font(size, weight)); }

tk::Word mono_font_word(int size) { return list_of(mono_font(size)); }

tk::Photo to_photo(tk::Interp& interp, const Picture& picture) {
  tk::Photo photo(interp, picture.width(), picture.height());
  photo.put({picture.bytes().data(), picture.width(), picture.height(), 4, 0});
  return photo;
}

std::filesystem::path theme_folder(const std::filesystem::path& root) { return root / "ui_assets" / "theme"; }

tk::Photo read_photo(tk::Interp& interp, const std::filesystem::path& path) {
  tk::Photo photo(interp);
  interp.call({photo.name(), "read", path.string(), "-format", "png"});
  return photo;
}

void apply_named_fonts(tk::Interp& interp) {
  for (const NamedFont& named : named_fonts())
    interp.call({"font", "configure", named.name, "-family", named.family});
}

std::vector<tk::Photo> apply_theme(tk::Interp& interp, const std::filesystem::path& pictures) {
  Style style(interp);
  std::vector<tk::Photo> images;
  const auto& surfaces = theme_surfaces();
  size_t next = 0;
  // Reads the next of the 25 surfaces (they are listed in the order the steps below use them).
  auto surface = [&]() -> const std::string& {
    images.push_back(read_photo(interp, theme_picture_path(pictures, surfaces.at(next++).name)));
    return images.back().name();
  };

  apply_named_fonts(interp);

  // 1-2. Defaults and frames. Every colour an element of clam draws is set here or below, and clam's
  // own state map of "." goes: it applies before a style's configured colours, so it would paint
  // every disabled or hovered part that a style below maps no colour for in clam's light greys
  // (a scroll bar with nothing to scroll, a hovered combo-box arrow, Tk's own dialogs).
  style.configure(".", {{"-font", font(10)},
                        {"-bordercolor", LINE},
                        {"-lightcolor", LINE},
                        {"-darkcolor", LINE},
                        {"-background", BG},
                        {"-foreground", TEXT},
                        {"-troughcolor", CARD},
                        {"-fieldbackground", kField},
                        {"-selectbackground", SELECTION},
                        {"-selectforeground", SELECTED_TEXT},
                        {"-insertcolor", TEXT},
                        {"-arrowcolor", MUTED},
                        {"-focuscolor", MUTED},
                        {"-indicatorbackground", CARD},
                        {"-indicatorforeground", SELECTED_TEXT},
                        {"-upperbordercolor", LINE},
                        {"-lowerbordercolor", LINE}});
  style.map(".", {{"-background", tk::List{}},
                  {"-foreground", tk::List{}},
                  {"-selectbackground", tk::List{}},
                  {"-selectforeground", tk::List{}}});
  style.configure("TFrame", {{"-background", BG}});
  style.configure("Card.TFrame", {{"-background", CARD}});

  // 3. Rounded cards.
  const std::string card = surface();
  style.image_element("Golden.card", {card},
                      {{"-border", 16}, {"-width", 32}, {"-height", 32}, {"-sticky", "nsew"}});
  style.layout("Rounded.Card.TFrame", {"Golden.card"});
  style.configure("Rounded.Card.TFrame", {{"-background", BG}});

  // 4. Navigation entries.
  const std::string nav_idle = surface();
  const std::string nav_selected = surface();
  style.image_element("Zoroved.navigation", {nav_idle, "selected", nav_selected},
                      {{"-border", 9}, {"-sticky", "nsew"}});
  style.layout("Navigation.TLabel", {"Zoroved.navigation", "Label.padding", "Label.label"});
  style.configure("Navigation.TLabel", {{"-background", SIDE},
                                        {"-foreground", TEXT},
                                        {"-padding", tk::List{2, 0}},
                                        {"-font", font(10)}});
  style.map("Navigation.TLabel", {{"-foreground", tk::List{"selected", "#ffffff"}}});

  // 5. Labels.
  style.configure("TLabel", {{"-background", BG}, {"-foreground", TEXT}});
  style.configure("Card.TLabel", {{"-background", CARD}, {"-foreground", TEXT}});
  style.configure("Muted.TLabel", {{"-background", BG}, {"-foreground", MUTED}});
  style.configure("CardMuted.TLabel", {{"-background", CARD}, {"-foreground", MUTED}});

  // 6. Heading labels.
  style.configure("Title.TLabel", {{"-font", font(23, Weight::Bold)}, {"-foreground", TEXT}});
  style.configure("Section.TLabel",
                  {{"-font", font(11, Weight::Bold)}, {"-background", CARD}, {"-foreground", TEXT}});
  style.configure("Number.TLabel",
                  {{"-font", font(18, Weight::Bold)}, {"-background", CARD}, {"-foreground", TEXT}});

  // 7. Buttons: regular, active, down, disabled and focused pictures each.
  const ButtonRow buttons[] = {{"TButton", TEXT, CARD},
                               {"Accent.TButton", "#ffffff", CARD},
                               {"Quiet.TButton", MUTED, CARD},
                               {"Sidebar.TButton", TEXT, SIDE}};
  for (const ButtonRow& row : buttons) {
    const std::string regular = surface();
    const std::string active = surface();
    const std::string down = surface();
    const std::string disabled = surface();
    const std::string focused = surface();
    const std::string element = "Golden." + std::string(row.style);
    style.image_element(element,
                        {regular, "disabled", disabled, "pressed", down, "active", active, "focus", focused},
                        {{"-border", 9}, {"-sticky", "nsew"}});
    style.layout(row.style, {element, "Button.padding", "Button.label"});
    style.configure(row.style, {{"-foreground", row.foreground},
                                {"-background", row.background},
                                {"-padding", tk::List{8, 1}},
                                {"-font", font(10)}});
    style.map(row.style, {{"-foreground", tk::List{"disabled", kDisabledText, "!disabled", row.foreground}},
                          {"-background", tk::List{}}});
  }

  // 8. Text input, check boxes and progress bar. The entry and the combo box show the keyboard focus
  // as a blue border, and are dimmed when disabled, as the combo box always was.
  style.configure("TEntry", {{"-fieldbackground", kField},
                             {"-foreground", TEXT},
                             {"-insertcolor", TEXT},
                             {"-bordercolor", LINE},
                             {"-lightcolor", LINE},
                             {"-darkcolor", LINE},
                             {"-padding", 8}});
  const tk::Word focus_border = tk::List{"focus", kFocusBorder};
  style.map("TEntry", {{"-fieldbackground", tk::List{"disabled", kDisabledFill}},
                       {"-foreground", tk::List{"disabled", MUTED}},
                       {"-background", tk::List{}},
                       {"-bordercolor", focus_border},
                       {"-lightcolor", focus_border},
                       {"-darkcolor", focus_border}});
  style.configure("TCombobox", {{"-fieldbackground", kField},
                                {"-background", CARD},
                                {"-foreground", TEXT},
                                {"-arrowcolor", MUTED},
                                {"-padding", 7}});
  style.map("TCombobox", {{"-fieldbackground", tk::List{"readonly", kField, "disabled", kDisabledFill}},
                          {"-foreground", tk::List{"disabled", MUTED, "readonly", TEXT}},
                          {"-background", tk::List{"disabled", kDisabledFill, "pressed", "#22446b", "active", "#26476b"}},
                          {"-arrowcolor", tk::List{"disabled", kDisabledText}},
                          {"-bordercolor", focus_border},
                          {"-lightcolor", focus_border},
                          {"-darkcolor", focus_border}});
  // A check box's border stands out from the card, as its label does, until it is disabled.
  style.configure("TCheckbutton", {{"-background", CARD},
                                   {"-foreground", TEXT},
                                   {"-indicatorbackground", CARD},
                                   {"-upperbordercolor", kBoxBorder},
                                   {"-lowerbordercolor", kBoxBorder}});
  const tk::Word dimmed_border = tk::List{"disabled", LINE};
  style.map("TCheckbutton", {{"-background", tk::List{"active", CARD}},
                             {"-foreground", tk::List{"disabled", kDisabledText}},
                             {"-indicatorbackground",
                              tk::List{"disabled", LINE, "selected", ACCENT, "!selected", CARD}},
                             {"-indicatorforeground", tk::List{"disabled", kDisabledText}},
                             {"-upperbordercolor", dimmed_border},
                             {"-lowerbordercolor", dimmed_border}});
  style.configure("Horizontal.TProgressbar", {{"-troughcolor", "#122137"},
                                              {"-background", "#3987ed"},
                                              {"-bordercolor", "#122137"},
                                              {"-lightcolor", "#3987ed"},
                                              {"-darkcolor", "#3987ed"},
                                              {"-thickness", 6}});

  // 9. Notebook.
  style.configure("TNotebook",
                  {{"-background", BG}, {"-borderwidth", 0}, {"-tabmargins", tk::List{8, 0, 8, 5}}});
  const std::string tab = surface();
  const std::string tab_selected = surface();
  style.image_element("Golden.tab", {tab, "selected", tab_selected}, {{"-border", 10}, {"-sticky", "nsew"}});
  style.layout("TNotebook.Tab", {"Golden.tab", "Notebook.padding", "Notebook.label"});
  style.configure("TNotebook.Tab",
                  {{"-padding", tk::List{11, 1}}, {"-foreground", MUTED}, {"-background", BG}});
  style.map("TNotebook.Tab", {{"-foreground", tk::List{"selected", TEXT}},
                              {"-padding", tk::List{"selected", tk::List{11, 1}}},
                              {"-background", tk::List{}},
                              {"-lightcolor", tk::List{}}});
  style.configure("TNotebook", {{"-bordercolor", BG}, {"-lightcolor", BG}, {"-darkcolor", BG}});

  // 10. Lists.
  style.configure("Treeview", {{"-background", CARD},
                               {"-fieldbackground", CARD},
                               {"-foreground", TEXT},
                               {"-rowheight", 30},
                               {"-borderwidth", 0},
                               {"-bordercolor", CARD},
                               {"-lightcolor", CARD},
                               {"-darkcolor", CARD}});
  style.configure("Treeview.Heading", {{"-background", "#1a2e48"},
                                       {"-foreground", MUTED},
                                       {"-font", font(8, Weight::Bold)},
                                       {"-padding", tk::List{8, 7}}});
  style.map("Treeview", {{"-background", tk::List{"selected", SELECTION}},
                         {"-foreground", tk::List{"selected", SELECTED_TEXT}}});
  style.map("Treeview.Heading", {{"-background", tk::List{"active", "#244563"}}});

  // 11. Scroll bars (the horizontal one is the folder chooser's): a plain thumb, lighter under the
  // pointer and while dragged. One with nothing to scroll is disabled: its thumb and the boxes of its
  // arrows sink into the trough, and only the dimmed arrows show.
  const tk::Word sunk = tk::List{"disabled", CARD};
  for (const char* bar : {"Vertical.TScrollbar", "Horizontal.TScrollbar"}) {
    style.configure(bar,
                    {{"-background", "#335171"}, {"-troughcolor", CARD}, {"-arrowcolor", MUTED}, {"-gripcount", 0}});
    style.map(bar, {{"-background", tk::List{"disabled", CARD, "pressed", "#4b7096", "active", "#41658c"}},
                    {"-arrowcolor", tk::List{"disabled", LINE}},
                    {"-bordercolor", sunk},
                    {"-lightcolor", sunk},
                    {"-darkcolor", sunk}});
  }

  // 12. The folder chooser's list.
  style_folder_chooser(interp);

  return images;
}

}  // namespace ambersheen
