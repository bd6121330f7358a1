/*
 * Splits one reading of the system clock into local calendar fields plus its microseconds.
 */
#include "clock.h"

#include <sys/time.h>

#include <ctime>

LocalTime localNow() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  const std::time_t seconds = tv.tv_sec;
  ::localtime_r(&seconds, &tm);
  LocalTime t;
  // tm_year counts from 1900, tm_mon from 0: 125 and 0 become 2025 and 1.
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.micros = static_cast<int>(tv.tv_usec);
  return t;
}
