#include "timer.h"

#include <system_error>

TimerQueue::~TimerQueue() {
  std::unique_lock<std::mutex> lock(mu_);
  quit_ = true;
  wake_.notify_all();
  spare_.notify_all();
  gone_.wait(lock, [this] { return threads_ == 0; });
}

void TimerQueue::spawn(void (TimerQueue::*role)()) {
  std::thread(role, this).detach();
  ++threads_;
}

TimerQueue::Id TimerQueue::Arm(Clock::duration delay, std::function<void()> action) {
  // Counted from the call: starting threads below takes time of its own.
  const Clock::time_point deadline = Clock::now() + delay;
  std::lock_guard<std::mutex> lock(mu_);
  if (threads_ == 0) spawn(&TimerQueue::serve);
  if (spares_ == 0) {
    try {
      spawn(&TimerQueue::standBy);
      ++spares_;
    } catch (const std::system_error&) {
      // Then the action gets a thread of its own when it fires.
    }
  }
  const Id id = nextId_++;
  const bool nearest = pending_.empty() || deadline < pending_.begin()->first.first;
  pending_.emplace(std::make_pair(deadline, id), std::move(action));
  deadlines_.emplace(id, deadline);
  if (nearest) wake_.notify_one();
  return id;
}

bool TimerQueue::Stop(Id id) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return false;
  pending_.erase(std::make_pair(it->second, id));
  deadlines_.erase(it);
  return true;
}

void TimerQueue::standBy() {
  std::unique_lock<std::mutex> lock(mu_);
  spare_.wait(lock, [this] { return promote_ || quit_; });
  if (quit_) {
    if (--threads_ == 0) gone_.notify_all();
    return;
  }
  promote_ = false;
  lock.unlock();
  serve();
}

void TimerQueue::serve() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!quit_) {
    if (pending_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto first = pending_.begin();
    // A copy: while this thread waits, Stop may erase the entry whose key
    // the deadline lives in.
    const Clock::time_point deadline = first->first.first;
    if (Clock::now() < deadline) {
      wake_.wait_until(lock, deadline);
      continue;
    }
    std::function<void()> action = std::move(first->second);
    deadlines_.erase(first->first.second);
    pending_.erase(first);
    if (spares_ > 0) {
      // This thread, already running, becomes the action's own.
      --spares_;
      promote_ = true;
      spare_.notify_one();
      --threads_;
      lock.unlock();
      action();
      return;
    }
    lock.unlock();
    try {
      std::thread(action).detach();  // a copy, so that `action` survives a failure
    } catch (const std::system_error&) {
      // No thread to be had: run it here rather than lose it.
      action();
    }
    lock.lock();
  }
  if (--threads_ == 0) gone_.notify_all();
}
