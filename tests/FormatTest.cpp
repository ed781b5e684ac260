/*
 * Pins the exact text that the platform layer gives for numbers and date-times, and the
 * conversions beneath it. Most tests walk a table of inputs and expected results, so a new case is
 * usually one more row. Date-times are day counts from 1899-12-30 with the time of day as the
 * fraction, which lets rows mix plain numbers with values built from calendar parts. Only the last
 * test depends on the running clock and the process's zone.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cmath>
#include <limits>

#include "Platform/Exceptions.h"
#include "Platform/Format.h"

namespace {
// Long double lets 0.1L stand beside a widened 0.1 or 0.3f: the first two agree within 15
// significant digits, while the float's error shows as 0.300000011920929.
struct NumberCase {
  long double Value;
  const char* Text;
};

// Parts left out are zero, so At(2024, 2, 29) is midnight.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return EncodeDateTime({y, mo, d, h, mi, s, ms});
}
}  // namespace

// The rows hold both edges of plain notation: 1e14 still prints its 15 digits and 1e15 turns to an
// exponent, while 0.00001 stays plain and 0.000001 becomes 1E-6.
TEST(FloatToStrGeneral, PlainAndExponentForms) {
  const NumberCase cases[] = {
      {0, "0"},
      {-0.0L, "0"},
      {1, "1"},
      {60, "60"},
      {-7, "-7"},
      {1 / 1000.0L, "0.001"},
      {1.5, "1.5"},
      {12.5, "12.5"},
      {-5 / 1000.0L, "-0.005"},
      {0.1L, "0.1"},
      {0.1, "0.1"},  // a double widened still rounds to 15 digits
      {0.3f, "0.300000011920929"},
      {1 / 3.0L, "0.333333333333333"},
      {2 / 3.0L, "0.666666666666667"},
      {9.9999999999999999L, "10"},  // rounding carries into a new digit
      {123456789012345.0L, "123456789012345"},
      {1e14L, "100000000000000"},
      {1e15L, "1E15"},
      {1234567890123456.0L, "1.23456789012346E15"},
      {-1e20L, "-1E20"},
      {0.00001L, "0.00001"},
      {0.0000123L, "0.0000123"},
      {0.000001L, "1E-6"},
      {1.5e-7L, "1.5E-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStrGeneral(c.Value), c.Text) << c.Text;
}

TEST(FloatToStrGeneral, NotFiniteValues) {
  EXPECT_EQ(FloatToStrGeneral(std::numeric_limits<long double>::quiet_NaN()), "Nan");
  EXPECT_EQ(FloatToStrGeneral(std::numeric_limits<long double>::infinity()), "+Inf");
  EXPECT_EQ(FloatToStrGeneral(-std::numeric_limits<long double>::infinity()), "-Inf");
}

// Minutes are n because m is the month, a slash comes out as a dash, and other characters pass
// through. For a negative value the fraction still counts forward: -1.25 is day -1, 1899-12-29,
// plus a quarter day, 06:00.
TEST(FormatDateTime, PatternsInUse) {
  const TDateTime t = At(2024, 1, 31, 9, 5, 3, 7);
  // A one-digit day shows that a single d is not padded while mm is; the 31st could not tell them
  // apart.
  const TDateTime early = At(2024, 3, 5, 23, 59, 59, 999);
  struct Case {
    const char* Pattern;
    TDateTime Value;
    const char* Text;
  } cases[] = {
      {"hh:nn:ss:zzz", t, "09:05:03:007"},
      {"yyyy/mm/dd", t, "2024-01-31"},
      {"yyyy-mm-dd hh-nn-ss ", t, "2024-01-31 09-05-03 "},
      {"yyyy-mm-d_hh-nn-ss-zzz", early, "2024-03-5_23-59-59-999"},
      {"m/d yy h:n:s z", At(2024, 3, 5, 7, 8, 9, 4), "3-5 24 7:8:9 4"},
      {"YYYY.MM.DD HH:NN", t, "2024.01.31 09:05"},
      {"hh:nn:ss", 1.5, "12:00:00"},
      {"hh:nn:ss", 0.25, "06:00:00"},
      {"yyyy/mm/dd hh:nn", 0, "1899-12-30 00:00"},
      {"yyyy/mm/dd hh:nn", -1.25, "1899-12-29 06:00"},
      {"yyyy/mm/dd", 25569, "1970-01-01"},
      {"yyyy/mm/dd", At(2024, 2, 29), "2024-02-29"},
      // Half a millisecond before midnight rounds into the next day.
      {"yyyy/mm/dd hh:nn:ss:zzz", 45291.0 + 0.9999999999, "2024-01-01 00:00:00:000"},
      {"<\x0f|_>", t, "<\x0f|_>"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.Pattern, c.Value), c.Text) << c.Pattern;
}

TEST(FormatDateTime, RefusesValuesThatAreNoDateTime) {
  // The last two values are the first whole days outside the range: 2958466 would be 10000-01-01,
  // and -693594 the day before 0001-01-01.
  for (TDateTime v : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300, 2958466.0,
                      -693594.0}) {
    EXPECT_FALSE(IsValidDateTime(v)) << v;
    EXPECT_THROW(FormatDateTime("hh:nn:ss", v), EConvertError) << v;
  }
  // The last day counts to its end, so the upper bound must be tested against the next midnight,
  // not against 2958465.
  EXPECT_TRUE(IsValidDateTime(2958465.9));
  EXPECT_EQ(FormatDateTime("yyyy/mm/dd", 2958465.9), "9999-12-31");
}

TEST(DateTime, EncodeDecodeRoundTrip) {
  const TDateTimeParts dates[] = {{1899, 12, 30, 0, 0, 0, 0},  {1970, 1, 1, 0, 0, 0, 1},
                                  {2000, 2, 29, 12, 30, 0, 0}, {2024, 12, 31, 23, 59, 59, 999},
                                  {1, 1, 1, 0, 0, 0, 0},       {9999, 12, 31, 1, 2, 3, 4}};
  for (const auto& d : dates) {
    const TDateTimeParts back = DecodeDateTime(EncodeDateTime(d));
    EXPECT_EQ(std::tie(back.Year, back.Month, back.Day, back.Hour, back.Minute, back.Second,
                       back.Millisecond),
              std::tie(d.Year, d.Month, d.Day, d.Hour, d.Minute, d.Second, d.Millisecond))
        << d.Year << "-" << d.Month << "-" << d.Day;
  }
  EXPECT_EQ(EncodeDateTime({1970, 1, 1, 0, 0, 0, 0}), UNIX_EPOCH_DAYS);
}

// The offset is in seconds and is added to UTC: -5 * 3600 - 1800 takes 23:30 back to 18:00, and
// 3600 carries it into February.
TEST(DateTime, UnixTimeShiftedByTheStartOffset) {
  const int64_t jan31_2330 = 1706743800;  // 2024-01-31 23:30:00 UTC
  struct Case {
    int64_t Seconds, Micro;
    long Offset;
    const char* Text;
  } cases[] = {
      {jan31_2330, 0, 0, "2024-01-31 23:30:00:000"},
      {jan31_2330, 999999, 0, "2024-01-31 23:30:00:999"},  // microseconds round down
      {jan31_2330, 1500, 3600, "2024-02-01 00:30:00:001"},
      {jan31_2330, 0, -5 * 3600 - 1800, "2024-01-31 18:00:00:000"},
      {0, 0, -3600, "1969-12-31 23:00:00:000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatDateTime("yyyy/mm/dd hh:nn:ss:zzz",
                             UnixToLocalDateTime(c.Seconds, c.Micro, c.Offset)),
              c.Text);
}

TEST(DateTime, NowIsTodayInTheStartZone) {
  // Read on the clock that NowLocal reads: time() may come from a coarser clock that lags it by
  // a tick, and then the next second has begun for one and not yet for the other.
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  const TDateTime now = NowLocal();
  gettimeofday(&after, nullptr);
  // Both bounds are inclusive, since readings within one millisecond can be equal, and use the
  // start offset, as the result is local time.
  EXPECT_GE(now, UnixToLocalDateTime(before.tv_sec, before.tv_usec, ProcessStartUtcOffset()));
  EXPECT_LE(now, UnixToLocalDateTime(after.tv_sec, after.tv_usec, ProcessStartUtcOffset()));
}
