// A clock that stands still until a test moves it: timelines are checked
// without waiting.
#ifndef GP_TESTS_FAKE_CLOCK_H_
#define GP_TESTS_FAKE_CLOCK_H_

#include <chrono>

#include "platform/clock.h"

class FakeClock : public Clock {
 public:
  MonoTime Now() const override { return now; }
  LocalTime Local() const override {
    LocalTime t;
    t.year = 2025, t.month = 2, t.day = 3, t.hour = 14, t.minute = 5, t.second = 9;
    return t;
  }
  MonoTime now = MonoTime(std::chrono::hours(1));
};

#endif  // GP_TESTS_FAKE_CLOCK_H_
