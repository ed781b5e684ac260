#include "Platform/Format.h"

#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <ctime>

std::string FloatToStrGeneral(long double aValue) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15Lg", aValue);
  return buf;
}

namespace {
// Days from 1899-12-30 to 1970-01-01.
constexpr double UNIX_EPOCH_DAYS = 25569.0;

long ProcessStartOffsetSeconds() {
  static const long offset = [] {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return local.tm_gmtoff;
  }();
  return offset;
}

// Days since 1970-01-01 for a civil date (proleptic Gregorian).
long DaysFromCivil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

void CivilFromDays(long z, int& y, int& m, int& d) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe) + static_cast<int>(era * 400) + (m <= 2);
}
}  // namespace

TDateTime NowLocal() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  long long secs = static_cast<long long>(tv.tv_sec) + ProcessStartOffsetSeconds();
  long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  long long msOfDay = (secs - days * 86400) * 1000 + tv.tv_usec / 1000;
  return (static_cast<double>(days) + UNIX_EPOCH_DAYS) + static_cast<double>(msOfDay) / 86400000.0;
}

TDateTimeParts DecodeDateTime(TDateTime aValue) {
  TDateTimeParts p{};
  double whole = std::trunc(aValue);
  // Milliseconds of the day, rounded to the nearest millisecond as the run-time does.
  long long ms = std::llround(std::fabs(aValue - whole) * 86400000.0);
  long days = static_cast<long>(whole);
  if (ms >= 86400000) {
    ms -= 86400000;
    days += 1;
  }
  CivilFromDays(days - static_cast<long>(UNIX_EPOCH_DAYS), p.Year, p.Month, p.Day);
  p.Hour = static_cast<int>(ms / 3600000);
  p.Minute = static_cast<int>(ms / 60000 % 60);
  p.Second = static_cast<int>(ms / 1000 % 60);
  p.Millisecond = static_cast<int>(ms % 1000);
  return p;
}

TDateTime EncodeDateTime(const TDateTimeParts& aParts) {
  long days = DaysFromCivil(aParts.Year, static_cast<unsigned>(aParts.Month),
                            static_cast<unsigned>(aParts.Day)) +
              static_cast<long>(UNIX_EPOCH_DAYS);
  double frac = (aParts.Hour * 3600000.0 + aParts.Minute * 60000.0 + aParts.Second * 1000.0 +
                 aParts.Millisecond) / 86400000.0;
  return days >= 0 ? days + frac : days - frac;
}

std::string FormatDateTime(std::string_view aPattern, TDateTime aValue) {
  const TDateTimeParts p = DecodeDateTime(aValue);
  std::string out;
  auto num = [&out](int v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", width, v);
    out += buf;
  };
  size_t i = 0;
  auto run = [&](char c) {
    size_t n = 0;
    while (i + n < aPattern.size() && (aPattern[i + n] | 0x20) == c) ++n;
    return n;
  };
  while (i < aPattern.size()) {
    char c = static_cast<char>(aPattern[i] | 0x20);
    size_t n;
    switch (c) {
      case 'y':
        n = run('y');
        if (n <= 2) num(p.Year % 100, 2);
        else num(p.Year, 4);
        i += n;
        break;
      case 'm':
        n = run('m');
        num(p.Month, n >= 2 ? 2 : 1);
        i += n;
        break;
      case 'd':
        n = run('d');
        num(p.Day, n >= 2 ? 2 : 1);
        i += n;
        break;
      case 'h':
        n = run('h');
        num(p.Hour, n >= 2 ? 2 : 1);
        i += n;
        break;
      case 'n':
        n = run('n');
        num(p.Minute, n >= 2 ? 2 : 1);
        i += n;
        break;
      case 's':
        n = run('s');
        num(p.Second, n >= 2 ? 2 : 1);
        i += n;
        break;
      case 'z':
        n = run('z');
        num(p.Millisecond, n >= 3 ? 3 : 1);
        i += n;
        break;
      case '/':
        out += '-';
        ++i;
        break;
      default:
        out += aPattern[i];
        ++i;
    }
  }
  return out;
}
