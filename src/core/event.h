// Event: a flag that threads can set, clear and wait for (the stop and pause events of scans and
// transfers). Thread-safe. Share it by shared_ptr wherever a waiting thread may outlive its creator.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace core {

class Event {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      flag_ = true;
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    flag_ = false;
  }
  bool is_set() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flag_;
  }
  // Waits until set or until the time has passed; returns the flag. A negative time does not wait.
  bool wait_for(double seconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    if (seconds <= 0) return flag_;
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return flag_; });
  }
  // Waits until set.
  void wait() const {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return flag_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool flag_ = false;
};

using EventPtr = std::shared_ptr<Event>;

inline EventPtr make_event() { return std::make_shared<Event>(); }

}  // namespace core
