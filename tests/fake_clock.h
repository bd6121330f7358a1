// A clock that stands still until a test moves it: timelines are checked
// without waiting.
#ifndef GP_TESTS_FAKE_CLOCK_H_
#define GP_TESTS_FAKE_CLOCK_H_

#include <chrono>

#include "clock.h"

// The local time the tests stamp their records with: 3 Feb 2025, 14:05:09.
inline LocalTime testMoment(int micros = 0) {
  LocalTime t;
  t.year = 2025, t.month = 2, t.day = 3, t.hour = 14, t.minute = 5, t.second = 9;
  t.micros = micros;
  return t;
}

class FakeClock : public Clock {
 public:
  MonoTime Now() const override { return now; }
  LocalTime Local() const override { return local; }
  MonoTime now = MonoTime(std::chrono::hours(1));
  LocalTime local = testMoment();
};

#endif  // GP_TESTS_FAKE_CLOCK_H_
