// The local clock, with its time zone, to the microsecond.
#ifndef GP_PLATFORM_CLOCK_H_
#define GP_PLATFORM_CLOCK_H_

struct LocalTime {
  int year = 0;    // e.g. 2025
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..60
  int micros = 0;  // 0..999999
};

LocalTime localNow();

#endif  // GP_PLATFORM_CLOCK_H_
