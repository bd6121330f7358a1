// One-shot timers that can be stopped before they fire. A fired timer's action
// runs on a thread of its own. One service thread, started with the first
// timer, sleeps until the nearest deadline. Arming also makes a spare thread
// when none stands by: at the deadline the service thread, already awake, runs
// the action itself and the spare takes over the queue, so that the action
// does not wait for a new thread to be made and scheduled (on a busy machine
// that wait is milliseconds). Once the armed timers have fired, only the
// service thread is left.
#ifndef GP_TIMER_H_
#define GP_TIMER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

class TimerQueue {
 public:
  using Id = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  TimerQueue() = default;
  // Drops the timers that have not fired. Actions already started run on.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  Id Arm(Clock::duration delay, std::function<void()> action);

  // Returns true when the timer had not fired: its action will never run.
  // A timer whose action has started is not affected.
  bool Stop(Id id);

 private:
  void serve();
  void standBy();
  // Starts a detached thread in `role`; may throw std::system_error.
  void spawn(void (TimerQueue::*role)());

  std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> pending_;
  std::map<Id, Clock::time_point> deadlines_;  // the key of each pending timer
  Id nextId_ = 1;
  bool quit_ = false;
  int threads_ = 0;       // in serve() or standBy(); the destructor waits for none
  int spares_ = 0;        // in standBy() and not called on
  bool promote_ = false;  // a spare is to take over serve()
  std::condition_variable spare_;
  std::condition_variable gone_;
};

#endif  // GP_TIMER_H_
