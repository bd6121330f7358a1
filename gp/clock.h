// The time the watch loop works by, injected so that tests can drive a fake
// one: a steady time for deadlines, and the local date and time for replies.
#ifndef GP_CLOCK_H_
#define GP_CLOCK_H_

#include <chrono>

#include "platform/clock.h"

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() const = 0;
  virtual LocalTime Local() const = 0;
};

class SystemClock final : public Clock {
 public:
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
  LocalTime Local() const override { return localNow(); }
};

#endif  // GP_CLOCK_H_
