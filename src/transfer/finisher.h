// Finisher: a worker's second thread, which finishes the worker's files while the worker already reads
// the next one from the device.
//
// A worker's time per file is its device reads plus what follows them on the local disk (syncing and
// publishing the copy, hashing it for the checkpoint, the checkpoint's synced commit, the receipt's
// synced row, the reports). Done on the worker itself, that second part leaves the worker's share of the
// device link idle. With a finisher the worker hands each file over once its bytes are read and checked,
// and goes on with the next. At most one file is finishing while the next is read, so memory, open files
// and the order of events stay as they were: the jobs run one at a time in the order they were handed
// over, and a step put behind the job in hand (after_current) runs after it, before the next job.
//
// Jobs must not throw; anything that escapes one goes to the background-error hook. Used by one
// worker thread; the finisher's own thread starts with start(), or else with the first job.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace copyloom {

class Finisher {
 public:
  // `thread_name` names the thread once it starts.
  explicit Finisher(std::string thread_name);
  // Waits for the job in hand and anything put behind it, then ends the thread.
  ~Finisher();
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;

  // Starts the finisher's thread, when it is not running yet. Throws core::ThreadStartError when the
  // system cannot give one: a worker starts it before it takes a file, so that no file is in hand then.
  void start();
  // Hands `job` over, once an earlier job (and any step behind it) has ended.
  void submit(std::function<void()> job);
  // Runs `step` after everything handed over so far: at once on the calling thread when nothing is
  // running, else on the finisher's thread right after the job in hand.
  void after_current(std::function<void()> step);
  // Waits until nothing is running.
  void drain();

 private:
  struct State;
  const std::string thread_name_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace copyloom
