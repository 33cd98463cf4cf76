#include "window/applied_controls.h"

#include "window/tk/tk.h"

namespace gui {

void AppliedControls::apply(const std::string& widget, std::vector<std::string> words) {
  std::vector<std::string>& applied = applied_[widget];
  if (applied == words) return;
  // Unknown until the call succeeds: a widget that refused it is set again by the next refresh.
  applied.clear();
  std::vector<tk::Word> call{widget};
  for (const std::string& word : words) call.emplace_back(word);
  tcl_.call(call);
  applied = std::move(words);
}

void AppliedControls::set_usable(const std::string& widget, bool usable) {
  apply(widget, {"configure", "-state", usable ? "normal" : "disabled"});
}

}  // namespace gui
