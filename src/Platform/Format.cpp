/*
 * Turns reals and date-times into text and converts between date-times and calendar parts. A
 * date-time is a double whose whole part counts days and whose fraction is the time of day; clock
 * readings become one in UnixToLocalDateTime, and FormatDateTime splits it with DecodeDateTime
 * before walking the pattern. NowLocal depends on one UTC offset, read once per process and shared
 * by later calls.
 */
#include "Platform/Format.h"

#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Platform/Exceptions.h"

namespace {
constexpr int GENERAL_DIGITS = 15;
// Below this exponent (0.00001 is the smallest plain value) the general format turns to
// exponent form, as it does from 16 integer digits on.
constexpr int LOWEST_PLAIN_EXPONENT = -5;

constexpr double MIN_DATE_TIME = -693593.0;   // 0001-01-01
constexpr double MAX_DATE_TIME = 2958466.0;   // 10000-01-01, excluded
constexpr long long MS_PER_DAY = 86400000;
}  // namespace

std::string FloatToStrGeneral(long double aValue) {
  if (std::isnan(aValue)) return "Nan";
  if (std::isinf(aValue)) return aValue > 0 ? "+Inf" : "-Inf";
  if (aValue == 0) return "0";

  // Let the C library round the binary value to 15 significant digits: "d.ddddddddddddddde+X".
  char buf[64];
  // Rounding comes before the choice of form, so 999999999999999.9 becomes 1.00000000000000e+15
  // and prints as "1E15".
  std::snprintf(buf, sizeof buf, "%.*Le", GENERAL_DIGITS - 1, std::fabs(aValue));
  std::string digits;
  const char* p = buf;
  for (; *p && *p != 'e'; ++p)
    if (*p != '.') digits += *p;
  const int exponent = std::atoi(p + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = aValue < 0 ? "-" : "";
  if (exponent < LOWEST_PLAIN_EXPONENT || exponent >= GENERAL_DIGITS) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "E" + std::to_string(exponent);
  } else if (exponent >= 0) {
    const size_t intDigits = static_cast<size_t>(exponent) + 1;
    // For 1200 the digits are "12" and the exponent is 3, so two zeros are appended; 12.5 has
    // "125" and exponent 1 and splits after two digits.
    if (digits.size() <= intDigits) {
      out += digits + std::string(intDigits - digits.size(), '0');
    } else {
      out += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
    }
  } else {
    // For 0.00012 the exponent is -4, which puts three zeros between the point and "12".
    out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  }
  return out;
}

namespace {
// Days since 1970-01-01 for a civil date (proleptic Gregorian).
long DaysFromCivil(int y, unsigned m, unsigned d) {
  // Years run from March here, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Counts the days before a month from March on: May is month 2, and (153 * 2 + 2) / 5 = 61, the
  // 31 of March plus the 30 of April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

void CivilFromDays(long z, int& y, int& m, int& d) {
  z += 719468;
  // A 400-year era has 146097 days; the shift for negative values makes the division round down,
  // so doe stays within 0 to 146096.
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing: day 1460, the leap day closing year 3 of the era,
  // gives (1460 - 1) / 365 = 3, not 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe) + static_cast<int>(era * 400) + (m <= 2);
}

long ReadUtcOffsetNow() {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return local.tm_gmtoff;
}

// Taken while the process starts, so that a later change of zone or daylight-saving offset is
// not followed.
[[maybe_unused]] const long StartUtcOffset = ProcessStartUtcOffset();
}  // namespace

// The local static is filled by whichever call comes first, so a static initializer elsewhere that
// asks before StartUtcOffset is set still gets the real offset.
long ProcessStartUtcOffset() {
  static const long offset = ReadUtcOffsetNow();
  return offset;
}

TDateTime UnixToLocalDateTime(int64_t aSeconds, int64_t aMicroseconds, long aOffsetSeconds) {
  const long long secs = aSeconds + aOffsetSeconds;
  // Rounds down before 1970 too, keeping msOfDay from going negative: second -1 is day -1 with
  // 86399000 ms.
  const long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const long long msOfDay = (secs - days * 86400) * 1000 + aMicroseconds / 1000;
  return (static_cast<double>(days) + UNIX_EPOCH_DAYS) + static_cast<double>(msOfDay) / 86400000.0;
}

TDateTime NowLocal() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return UnixToLocalDateTime(tv.tv_sec, tv.tv_usec, ProcessStartUtcOffset());
}

bool IsValidDateTime(TDateTime aValue) {
  return std::isfinite(aValue) && aValue >= MIN_DATE_TIME && aValue < MAX_DATE_TIME;
}

TDateTimeParts DecodeDateTime(TDateTime aValue) {
  if (!IsValidDateTime(aValue)) throw EConvertError("Invalid date-time value");
  TDateTimeParts p{};
  // Before 1899-12-30 the whole days count backwards while the fraction still is the time of
  // day: -1.25 is 1899-12-29 06:00.
  const double whole = std::trunc(aValue);
  long long ms = std::llround(std::fabs(aValue - whole) * static_cast<double>(MS_PER_DAY));
  long days = static_cast<long>(whole);
  // A fraction just below one can round to a full day; without this carry the hour would read 24.
  if (ms >= MS_PER_DAY) {
    ms -= MS_PER_DAY;
    days += 1;  // the next calendar day, also before 1899-12-30
  }
  CivilFromDays(days - static_cast<long>(UNIX_EPOCH_DAYS), p.Year, p.Month, p.Day);
  p.Hour = static_cast<int>(ms / 3600000);
  p.Minute = static_cast<int>(ms / 60000 % 60);
  p.Second = static_cast<int>(ms / 1000 % 60);
  p.Millisecond = static_cast<int>(ms % 1000);
  return p;
}

TDateTime EncodeDateTime(const TDateTimeParts& aParts) {
  const long days = DaysFromCivil(aParts.Year, static_cast<unsigned>(aParts.Month),
                                  static_cast<unsigned>(aParts.Day)) +
                    static_cast<long>(UNIX_EPOCH_DAYS);
  const double frac = (aParts.Hour * 3600000.0 + aParts.Minute * 60000.0 +
                       aParts.Second * 1000.0 + aParts.Millisecond) /
                      static_cast<double>(MS_PER_DAY);
  // Mirrors DecodeDateTime: below day zero the time is subtracted, so 1899-12-29 06:00 is day -1
  // and gives -1.25.
  return days >= 0 ? days + frac : days - frac;
}

std::string FormatDateTime(std::string_view aPattern, TDateTime aValue) {
  const TDateTimeParts p = DecodeDateTime(aValue);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::string out;
  auto num = [&out](int v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", width, v);
    out += buf;
  };
  size_t i = 0;
  while (i < aPattern.size()) {
    const char c = lower(aPattern[i]);
    // A run of one letter in either case is a single field, and its length selects the width.
    size_t n = 1;
    while (i + n < aPattern.size() && lower(aPattern[i + n]) == c) ++n;
    const int width = n >= 2 ? 2 : 1;
    switch (c) {
      // For 2024, "yy" gives "24" and "yyyy" gives "2024". Minutes are "n", because "m" is the
      // month wherever it stands.
      case 'y': num(n <= 2 ? p.Year % 100 : p.Year, n <= 2 ? 2 : 4); break;
      case 'm': num(p.Month, width); break;
      case 'd': num(p.Day, width); break;
      case 'h': num(p.Hour, width); break;
      case 'n': num(p.Minute, width); break;
      case 's': num(p.Second, width); break;
      case 'z': num(p.Millisecond, n >= 3 ? 3 : 1); break;
      case '/': out += std::string(n, '-'); break;
      // Other characters are copied from the pattern itself, so they keep their case.
      default: out.append(aPattern.substr(i, n)); break;
    }
    i += n;
  }
  return out;
}
