// One-shot timers that can be stopped before they fire. A fired timer's action
// runs on a thread of its own; timers waiting to fire cost no thread: one
// service thread, started with the first timer, sleeps until the nearest
// deadline.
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

  std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> pending_;
  std::map<Id, Clock::time_point> deadlines_;  // the key of each pending timer
  Id nextId_ = 1;
  bool quit_ = false;
  std::thread service_;
};

#endif  // GP_TIMER_H_
