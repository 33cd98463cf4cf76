/*
 * Formats log lines in memory, then edits a read-only Tk text widget in one short pass. The
 * constructor creates the widget and configures its colour tags; show later attaches those tags
 * through the same name_of names. Each pass unlocks the widget, measures it, inserts, trims from
 * the top, scrolls down and locks it again.
 */
#include "window/activity_page.h"

#include <ctime>
#include <string_view>

#include "core/text.h"
#include "window/texts.h"
#include "window/theme_seam.h"

namespace gui {

namespace {

// Info leaves the switch and shares the muted fallback.
std::string_view colour_of(ActivityTag tag) {
  switch (tag) {
    case ActivityTag::good:
      return theme::ACCENT;
    case ActivityTag::err:
      return "#bd3544";
    case ActivityTag::warn:
      return "#976014";
    case ActivityTag::info:
      break;
  }
  return theme::MUTED;
}

}  // namespace

ActivityPage::ActivityPage(tk::Interp& tcl, const std::string& page) : tcl_(tcl), log_(page + ".log") {
  tcl.call({"text", log_, "-height", 4, "-background", theme::CARD, "-foreground", theme::MUTED, "-relief", "flat",
            "-wrap", "word", "-font", theme::mono_font(9), "-state", "disabled", "-highlightthickness", 0,
            "-selectbackground", theme::SELECTION, "-selectforeground", theme::SELECTED_TEXT,
            "-inactiveselectbackground", theme::SELECTION, "-insertbackground", theme::TEXT});
  const std::string scroll = page + ".scroll";
  tcl.call({"ttk::scrollbar", scroll, "-command", tk::List{log_, "yview"}});
  // Packed before the text, so the bar keeps its strip when space runs short.
  tcl.call({"pack", scroll, "-side", "right", "-fill", "y"});
  tcl.call({"pack", log_, "-fill", "both", "-expand", 1});
  tcl.call({log_, "configure", "-yscrollcommand", tk::List{scroll, "set"}});
  for (ActivityTag tag : kActivityTags) tcl.call({log_, "tag", "configure", name_of(tag), "-foreground", colour_of(tag)});
}

void ActivityPage::show(const std::vector<event::Log>& lines) {
  if (lines.empty()) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // "HH:MM:SS" plus two spaces and the terminator takes 11 bytes; the whole batch shares this
  // stamp.
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S  ", &local);
  // Any line may quote outside text: each is shown as core::display_line shows it, one line of its own
  // after its stamp. One insert of every line, each followed by its tag as a one-element list.
  std::vector<std::string> shown;
  shown.reserve(lines.size());
  for (const event::Log& line : lines) shown.push_back(core::display_line(line.message));
  std::vector<tk::Word> insert{log_, "insert", "end"};
  std::vector<std::string_view> messages;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    insert.emplace_back(stamp + shown[i] + "\n");
    insert.emplace_back(tk::List{name_of(lines[i].tag)});
    // These views point into shown, which must stay unchanged until activity_trim returns.
    messages.push_back(shown[i]);
  }
  // A disabled text widget ignores insert and delete, even from code.
  tcl_.call({log_, "configure", "-state", "normal"});
  // Read before the insert: with three lines held, the index is "4.0", giving 4.
  const std::string end = tcl_.call({log_, "index", "end-1c"}).str();
  tcl_.call(insert);
  const long long trim = activity_trim(std::stoll(end.substr(0, end.find('.'))), messages, kTrimAt, kTrimLines);
  if (trim > 0) tcl_.call({log_, "delete", "1.0", std::to_string(trim + 1) + ".0"});
  tcl_.call({log_, "see", "end"});
  tcl_.call({log_, "configure", "-state", "disabled"});
}

}  // namespace gui
