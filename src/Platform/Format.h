// Number and date-time texts in the run-time's formats, in one place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// General number format: at most 15 significant digits, "." as decimal point, no trailing
// zeros or point, no thousands separator. Plain digits while the value has at most 15 digits
// before the point and is not below 0.00001 in magnitude; otherwise "1.5E20", "1E-7".
// A single-precision value is widened first, so 0.3f prints 0.300000011920929.
std::string FloatToStrGeneral(long double aValue);

// Days since 1899-12-30 00:00; the fraction is the time of day.
using TDateTime = double;

// Days from 1899-12-30 to 1970-01-01.
constexpr double UNIX_EPOCH_DAYS = 25569.0;

// The local wall-clock time: the system time shifted by the time-zone offset that was in
// force when the process started; milliseconds are the microseconds divided by 1000.
TDateTime NowLocal();

// The time-zone offset of the process start, in seconds east of UTC.
long ProcessStartUtcOffset();

// A moment given in seconds and microseconds since 1970-01-01 UTC, as a local date-time
// D + M / 86400000 (D whole days, M whole milliseconds since local midnight), shifted by
// aOffsetSeconds.
TDateTime UnixToLocalDateTime(int64_t aSeconds, int64_t aMicroseconds, long aOffsetSeconds);

// Patterns: yyyy, yy, mm, m, dd, d, hh, h, nn, n, ss, s, zzz, z (letters in either case);
// "/" prints the date separator "-", ":" the time separator ":"; any other character stands
// for itself. A value outside the years 1 to 9999, or not finite, raises EConvertError.
std::string FormatDateTime(std::string_view aPattern, TDateTime aValue);

struct TDateTimeParts {
  int Year, Month, Day, Hour, Minute, Second, Millisecond;
};
// True for a finite value inside 0001-01-01 .. 9999-12-31.
bool IsValidDateTime(TDateTime aValue);
// The time of day is rounded to the nearest millisecond. Raises EConvertError for a value
// that IsValidDateTime refuses.
TDateTimeParts DecodeDateTime(TDateTime aValue);
TDateTime EncodeDateTime(const TDateTimeParts& aParts);
