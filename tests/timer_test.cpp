/*
 * Runs a TimerQueue against real time: callbacks signal through promises, so the tests wait for a
 * firing itself, ten seconds at the longest, rather than sleeping for a guessed while.
 */
#include "timer.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;

TEST(TimerQueue, FiresOnAThreadOfItsOwn) {
  TimerQueue queue;
  std::promise<std::thread::id> fired;
  queue.Arm(1ms, [&] { fired.set_value(std::this_thread::get_id()); });
  auto result = fired.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_NE(result.get(), std::this_thread::get_id());
}

TEST(TimerQueue, StoppedTimerNeverFires) {
  TimerQueue queue;
  std::atomic<int> stoppedRuns{0};
  std::promise<void> later;
  const TimerQueue::Id id = queue.Arm(30ms, [&] { stoppedRuns++; });
  EXPECT_TRUE(queue.Stop(id));
  // The first Stop() took the timer away and said so; a second one with the same id has nothing
  // left to stop.
  EXPECT_FALSE(queue.Stop(id));
  // A later timer firing proves the stopped one's deadline has passed.
  queue.Arm(60ms, [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stoppedRuns, 0);
}

TEST(TimerQueue, StopAfterFiringReportsFalse) {
  TimerQueue queue;
  std::promise<void> fired;
  const TimerQueue::Id id = queue.Arm(1ms, [&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(queue.Stop(id));
}

}  // namespace
