/*
 * Does Gregorian date arithmetic on plain year, month and day values. Only parseDate checks its
 * input; the other functions count on a real date, as parseDate returns. Month lengths come from
 * daysInMonth, while dayNumber counts the leap days of whole past years by formula.
 */
#include "terminal/calendar.h"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "terminal/generator.h"

bool operator<(const Date& a, const Date& b) {
  return std::tie(a.year, a.month, a.day) < std::tie(b.year, b.month, b.day);
}

bool operator==(const Date& a, const Date& b) {
  return std::tie(a.year, a.month, a.day) == std::tie(b.year, b.month, b.day);
}

int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must be 1 to 12, since it indexes the table.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::optional<Date> parseDate(const std::string& ddmmyyyy) {
  if (ddmmyyyy.size() != 8 || ddmmyyyy.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const auto number = [&](size_t at, size_t digits) {
    int value = 0;
    for (size_t i = at; i < at + digits; i++) value = value * 10 + (ddmmyyyy[i] - '0');
    return value;
  };
  const Date date{number(4, 4), number(2, 2), number(0, 2)};
  // The month is tested before daysInMonth uses it as an index.
  if (date.year < 1 || date.month < 1 || date.month > 12 || date.day < 1 ||
      date.day > daysInMonth(date.year, date.month)) {
    return std::nullopt;
  }
  return date;
}

std::string dateDigits(const Date& date) {
  return zeroPadded(static_cast<std::uint64_t>(date.day), 2) +
         zeroPadded(static_cast<std::uint64_t>(date.month), 2) +
         zeroPadded(static_cast<std::uint64_t>(date.year), 4);
}

std::string dateShown(const Date& date) {
  const std::string digits = dateDigits(date);
  return digits.substr(0, 2) + "/" + digits.substr(2, 2) + "/" + digits.substr(4);
}

long dayNumber(const Date& date) {
  // Whole years, then whole months of the last: the leap days of the years
  // before it are those divisible by 4, less those by 100, plus those by 400.
  const long years = date.year - 1;
  // For 1 January 2000, years is 1999: 729635 + 499 - 19 + 4 = 730119.
  long days = years * 365 + years / 4 - years / 100 + years / 400;
  for (int month = 1; month < date.month; month++) days += daysInMonth(date.year, month);
  return days + date.day - 1;
}

Date addDays(Date date, int days) {
  // Month by month: a sale adds at most a few hundred days.
  date.day += days;
  // 30 January 2025 plus 30 days starts as day 60, becomes 29 February, then 1 March.
  while (date.day > daysInMonth(date.year, date.month)) {
    date.day -= daysInMonth(date.year, date.month);
    if (++date.month > 12) {
      date.month = 1;
      date.year++;
    }
  }
  return date;
}

Date addMonths(const Date& date, int months) {
  // Counting months from 0 lets the division carry the year: November 2025 plus 3 gives index 13,
  // so February 2026. The sum must not be negative.
  const int index = date.month - 1 + months;
  Date later{date.year + index / 12, index % 12 + 1, date.day};
  later.day = std::min(later.day, daysInMonth(later.year, later.month));
  return later;
}
