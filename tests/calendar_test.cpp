#include "terminal/calendar.h"

#include <gtest/gtest.h>

namespace {

std::string shown(const Date& date) {
  return dateShown(date);
}

// Month ends and leap years, as due dates and a pre-dated debit meet them.
TEST(Calendar, MonthsAndDaysLater) {
  const struct {
    Date from;
    int months, days;
    const char* later;
  } cases[] = {
      {{2025, 2, 3}, 1, 0, "03/03/2025"},
      {{2025, 1, 31}, 1, 0, "28/02/2025"},  // the month is shorter
      {{2024, 1, 31}, 1, 0, "29/02/2024"},  // leap year
      {{2025, 3, 31}, 1, 0, "30/04/2025"},
      {{2025, 12, 15}, 1, 0, "15/01/2026"},
      {{2027, 1, 31}, 13, 0, "29/02/2028"},
      {{2025, 8, 31}, 99, 0, "30/11/2033"},
      {{2100, 1, 29}, 1, 0, "28/02/2100"},  // a century is not a leap year
      {{2000, 1, 29}, 1, 0, "29/02/2000"},  // unless it is a fourth one
      {{2025, 2, 3}, 0, 30, "05/03/2025"},
      {{2024, 2, 3}, 0, 30, "04/03/2024"},
      {{2025, 12, 20}, 0, 30, "19/01/2026"},
      {{2025, 1, 31}, 0, 1, "01/02/2025"},
      {{2025, 6, 1}, 0, 400, "06/07/2026"},
  };
  for (const auto& c : cases) {
    const Date later = c.days != 0 ? addDays(c.from, c.days) : addMonths(c.from, c.months);
    EXPECT_EQ(shown(later), c.later) << shown(c.from) << " +" << c.months << "m +" << c.days << "d";
  }
}

TEST(Calendar, ParsesOnlyDaysThatExist) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"03022025", true},   {"29022024", true},  {"29022000", true},  {"31122025", true},
      {"29022025", false},  {"29021900", false}, {"31042025", false}, {"00012025", false},
      {"01132025", false},  {"01002025", false}, {"01010000", false}, {"0102202", false},
      {"010220255", false}, {"0102202a", false}, {"", false},         {"01-02-25", false},
  };
  for (const auto& c : cases) {
    const std::optional<Date> date = parseDate(c.text);
    EXPECT_EQ(date.has_value(), c.valid) << c.text;
    if (date) {
      EXPECT_EQ(dateDigits(*date), c.text);
    }
  }
  EXPECT_TRUE(Date({2025, 2, 3}) < Date({2025, 2, 4}));
  EXPECT_FALSE(Date({2025, 2, 3}) < Date({2025, 2, 3}));
  EXPECT_TRUE(Date({2024, 12, 31}) < Date({2025, 1, 1}));
}

// Day after day for nine years, leap days and the turn of 2100 included, the
// number grows by one; anchored at 1 January 1970.
TEST(Calendar, DayNumbersCountEveryDay) {
  EXPECT_EQ(dayNumber({1, 1, 1}), 0);
  EXPECT_EQ(dayNumber({1970, 1, 1}), 719162);
  for (const Date start : {Date{2023, 1, 1}, Date{2096, 6, 1}}) {
    Date day = start;
    for (int i = 0; i < 9 * 366; i++) {
      const Date next = addDays(day, 1);
      ASSERT_EQ(dayNumber(next), dayNumber(day) + 1) << shown(day);
      day = next;
    }
  }
}

}  // namespace
