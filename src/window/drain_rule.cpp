/*
 * Decides by the event's type at compile time and by the window's state at run time; a kind with
 * no branch of its own falls to the last one and is applied in every state.
 */
#include "window/drain_rule.h"

#include <type_traits>

namespace gui {

bool applies_in(const WindowEvent& e, WindowState state) {
  return std::visit(
      [state](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, event::Progress> || std::is_same_v<T, event::Stats>) {
          return is_running(state);
        } else if constexpr (std::is_same_v<T, event::ScanStats>) {
          return state == WindowState::scanning;
        } else if constexpr (std::is_same_v<T, event::TransferStarted>) {
          return state != WindowState::stopping;
        } else {
          return true;
        }
      },
      e);
}

}  // namespace gui
