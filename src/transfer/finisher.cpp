#include "transfer/finisher.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "core/threads.h"

namespace copyloom {

struct Finisher::State {
  std::mutex mutex;
  std::condition_variable changed;
  // What the thread has to run: the job handed over and the steps put behind it, in order.
  std::deque<std::function<void()>> work;
  bool running = false;  // the thread is inside one of them
  bool closing = false;

  bool busy() const { return running || !work.empty(); }

  void loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return closing || !work.empty(); });
      if (work.empty()) return;  // closing, with nothing left
      std::function<void()> next = std::move(work.front());
      work.pop_front();
      running = true;
      lock.unlock();
      try {
        next();
      } catch (...) {
        core::report_background_error(std::current_exception());
      }
      next = nullptr;  // what the job holds goes before the worker hears it is done
      lock.lock();
      running = false;
      changed.notify_all();
    }
  }
};

Finisher::Finisher(std::string thread_name) : thread_name_(std::move(thread_name)), state_(std::make_shared<State>()) {}

Finisher::~Finisher() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closing = true;
  }
  state_->changed.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Finisher::start() {
  if (!thread_.joinable()) thread_ = core::start_thread(thread_name_, [state = state_] { state->loop(); });
}

void Finisher::submit(std::function<void()> job) {
  start();
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->changed.wait(lock, [this] { return !state_->busy(); });
  state_->work.push_back(std::move(job));
  state_->changed.notify_all();
}

void Finisher::after_current(std::function<void()> step) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->busy()) {
      state_->work.push_back(std::move(step));
      return;
    }
  }
  step();
}

void Finisher::drain() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->changed.wait(lock, [this] { return !state_->busy(); });
}

}  // namespace copyloom
