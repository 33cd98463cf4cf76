// The memory budget of the decode children, and the stop of a set of decodes, which wakes its waiters.
#include "photo/decode_budget.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "core/child_process.h"

namespace photo {
namespace {

// The memory budget of every decode child of the process (see decode_budget_bytes).
class Budget {
 public:
  // Waits until `bytes` fit beside what the decodes running hold, or until none holds any when `bytes`
  // are more than the whole budget, in the order the decodes asked. Throws DecodeStopped when `stop`
  // is stopped first (stop() wakes every waiter).
  void reserve(uint64_t bytes, const DecodeStop* stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto me = waiting_.insert(waiting_.end(), bytes);
    const auto fits = [&] {
      return waiting_.begin() == me && (held_ + bytes <= total_locked() || held_ == 0);
    };
    while (!fits()) {
      if (stop != nullptr && stop->stopped()) {
        waiting_.erase(me);
        wake_.notify_all();  // the next in line may fit now
        throw DecodeStopped();
      }
      wake_.wait(lock);
    }
    waiting_.erase(me);
    held_ += bytes;
    wake_.notify_all();  // the next in line may fit beside this one
  }

  void release(uint64_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ -= bytes;
    }
    wake_.notify_all();
  }

  // Wakes every waiter to look at its stop again.
  void wake() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
  }

  uint64_t total() {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_locked();
  }

  size_t waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
  }

  void set_total(uint64_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      total_ = bytes;
    }
    wake_.notify_all();
  }

 private:
  static constexpr uint64_t kMostBytes = 2ull << 30;

  // Half of what /proc/meminfo says is available, or nothing when it says nothing.
  static uint64_t half_of_available() {
    std::ifstream meminfo("/proc/meminfo");
    for (std::string name; meminfo >> name;) {
      uint64_t kib = 0;
      if (name == "MemAvailable:" && meminfo >> kib) return kib * 1024 / 2;
      meminfo.ignore(256, '\n');
    }
    return 0;
  }

  uint64_t total_locked() {
    if (total_ == 0) {
      const uint64_t half = half_of_available();
      total_ = half > 0 ? std::min(kMostBytes, half) : kMostBytes;
    }
    return total_;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t total_ = 0;              // guarded by mutex_; 0 until the first decode asks
  uint64_t held_ = 0;               // guarded by mutex_
  std::list<uint64_t> waiting_;     // guarded by mutex_: what each waiting decode asks for, in order
};

Budget& budget() {
  static Budget* instance = new Budget;  // never destroyed: a detached thread may decode at exit
  return *instance;
}

}  // namespace

DecodeReservation::DecodeReservation(uint64_t bytes, const DecodeStop* stop) : bytes_(bytes) {
  budget().reserve(bytes, stop);
}

DecodeReservation::~DecodeReservation() { budget().release(bytes_); }

void DecodeStop::stop() {
  std::vector<std::shared_ptr<core::ChildProcess>> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    running.swap(running_);
  }
  for (const auto& child : running) child->kill();
  budget().wake();
}

bool DecodeStop::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

bool DecodeStop::add(const std::shared_ptr<core::ChildProcess>& child) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_) {
      running_.push_back(child);
      return true;
    }
  }
  child->kill();
  return false;
}

void DecodeStop::remove(const core::ChildProcess* child) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(running_, [child](const auto& c) { return c.get() == child; });
}

uint64_t decode_budget_bytes() { return budget().total(); }

void set_decode_budget_for_testing(uint64_t bytes) { budget().set_total(bytes); }

size_t decodes_waiting_for_testing() { return budget().waiting(); }

}  // namespace photo
