// Timers through the `after` command. Every timer's script is "::varnelo::after_fired <id>": one
// command serves them all, so a one-shot timer leaves nothing registered once it fired.
#include "window/tk/state.h"

namespace tk {

TimerId Interp::after(int milliseconds, std::function<void()> fn) {
  check_thread();
  if (!fn) throw std::invalid_argument("empty callable for a timer");
  TimerId id = next_timer_++;
  Word when = milliseconds < 0 ? Word(0) : Word(milliseconds);
  Obj after_id = call({"after", when, List{timer_command_, Word(static_cast<unsigned long long>(id))}});
  timers_[id] = Timer{std::move(fn), after_id.str()};
  return id;
}

TimerId Interp::after_idle(std::function<void()> fn) {
  check_thread();
  if (!fn) throw std::invalid_argument("empty callable for a timer");
  TimerId id = next_timer_++;
  Obj after_id = call({"after", "idle", List{timer_command_, Word(static_cast<unsigned long long>(id))}});
  timers_[id] = Timer{std::move(fn), after_id.str()};
  return id;
}

void Interp::fire_timer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  std::function<void()> fn = std::move(it->second.fn);
  timers_.erase(it);
  fn();  // the trampoline reports what it throws
}

void Interp::cancel(TimerId id) {
  check_thread();
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  std::string after_id = std::move(it->second.after_id);
  timers_.erase(it);
  call({"after", "cancel", after_id});
}

void Interp::cancel_all() {
  check_thread();
  for (const std::string& after_id : call({"after", "info"}).to_strings()) {
    call({"after", "cancel", after_id});
  }
  timers_.clear();
}

size_t Interp::pending_timers() const {
  check_thread();
  return timers_.size();
}

}  // namespace tk
