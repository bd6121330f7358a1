// Dates on the local calendar, as a sale's records carry them: due dates of
// installments a month apart, a pre-dated debit's day, read from and written
// as DDMMYYYY. Month ends and leap years are the Gregorian calendar's.
#ifndef GP_CALENDAR_H_
#define GP_CALENDAR_H_

#include <optional>
#include <string>

struct Date {
  int year = 0;   // 1..9999
  int month = 0;  // 1..12
  int day = 0;    // 1..31
};

bool operator<(const Date& a, const Date& b);
bool operator==(const Date& a, const Date& b);

// The days of `month` in `year`.
int daysInMonth(int year, int month);

// "DDMMYYYY", eight digits naming a day that exists (years 1 to 9999); nothing
// otherwise.
std::optional<Date> parseDate(const std::string& ddmmyyyy);
// As "DDMMYYYY".
std::string dateDigits(const Date& date);
// As "DD/MM/YYYY", as a receipt prints it.
std::string dateShown(const Date& date);

// The days from 1 January of year 1 to `date` (0 on that day).
long dayNumber(const Date& date);

// `days` days later.
Date addDays(Date date, int days);
// The same day `months` months later, or the last day of that month when it
// is shorter (31 Jan + 1 month = 28 or 29 Feb).
Date addMonths(const Date& date, int months);

#endif  // GP_CALENDAR_H_
