#include "timer.h"

#include <system_error>

TimerQueue::~TimerQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
  if (service_.joinable()) service_.join();
}

TimerQueue::Id TimerQueue::Arm(Clock::duration delay, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!service_.joinable()) service_ = std::thread(&TimerQueue::serve, this);
  const Id id = nextId_++;
  const Clock::time_point deadline = Clock::now() + delay;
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
    lock.unlock();
    try {
      std::thread(action).detach();  // a copy, so that `action` survives a failure
    } catch (const std::system_error&) {
      // No thread to be had: run it here rather than lose it.
      action();
    }
    lock.lock();
  }
}
