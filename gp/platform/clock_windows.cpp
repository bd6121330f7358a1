#include <windows.h>

#include "clock.h"

LocalTime localNow() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  ::FileTimeToSystemTime(&now, &utc);
  // Applies the zone's rules for this date, daylight saving included.
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  LocalTime t;
  t.year = local.wYear;
  t.month = local.wMonth;
  t.day = local.wDay;
  t.hour = local.wHour;
  t.minute = local.wMinute;
  t.second = local.wSecond;
  // Zone offsets are whole minutes, so the fraction of the second is the
  // same in UTC and local time. A FILETIME tick is 100 ns.
  t.micros = static_cast<int>((ticks / 10) % 1000000);
  return t;
}
