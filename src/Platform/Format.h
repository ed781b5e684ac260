// Number and date-time texts in the run-time's formats, in one place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// General number format: at most 15 significant digits, "." as decimal point, no trailing
// zeros or point, no thousands separator.
std::string FloatToStrGeneral(long double aValue);

// Days since 1899-12-30 00:00; the fraction is the time of day.
using TDateTime = double;

// The local wall-clock time: the system time shifted by the time-zone offset that was in
// force when the process started; milliseconds are the microseconds divided by 1000.
TDateTime NowLocal();

// Patterns: yyyy, yy, mm, m, dd, d, hh, h, nn, n, ss, s, zzz, z; "/" prints the date
// separator "-", ":" the time separator ":"; any other character stands for itself.
std::string FormatDateTime(std::string_view aPattern, TDateTime aValue);

struct TDateTimeParts {
  int Year, Month, Day, Hour, Minute, Second, Millisecond;
};
TDateTimeParts DecodeDateTime(TDateTime aValue);
TDateTime EncodeDateTime(const TDateTimeParts& aParts);
