/*
 * Pins the tick reading that TickCountOf derives from a date-time: milliseconds since the 1899 day
 * zero, cut to 32 bits. Fixed instants check the arithmetic, and the live clock is checked by
 * bracketing.
 */
#include <gtest/gtest.h>

#include "QZ_Utils.h"

namespace {
const int64_t NEW_YEAR_2024 = 1704067200;  // 2024-01-01 00:00:00 UTC

// Both readings are widened before subtracting, so a smaller later reading would show as a
// negative number rather than a huge unsigned one.
int64_t TicksAfterMidnight(int64_t aMicroseconds) {
  const uint32_t midnight = TickCountOf(UnixToLocalDateTime(NEW_YEAR_2024, 0, 0));
  const uint32_t later = TickCountOf(UnixToLocalDateTime(
      NEW_YEAR_2024 + aMicroseconds / 1000000, aMicroseconds % 1000000, 0));
  return static_cast<int64_t>(later) - static_cast<int64_t>(midnight);
}
}  // namespace

TEST(Clock, DoublePrecisionStepsLoseAMillisecondSometimes) {
  EXPECT_EQ(TicksAfterMidnight(1000000), 1000);
  // 997000 µs is exactly 997 ms, yet the day fraction held in a double lands just short of it.
  EXPECT_EQ(TicksAfterMidnight(997000), 996);
  EXPECT_EQ(TicksAfterMidnight(997999), 996);  // the millisecond is rounded down first
}

TEST(Clock, ReadingIsMillisecondsSince1899Modulo32Bits) {
  // 2024-01-01 is day 45292: 45292 * 86400000 = 3913228800000, whose low 32 bits follow.
  EXPECT_EQ(TickCountOf(45292.0), static_cast<uint32_t>(3913228800000ULL));
  EXPECT_EQ(TickCountOf(0.0), 0u);
  // One day is 86400000 ms: the wrap is plain modular arithmetic.
  EXPECT_EQ(TickCountOf(50000.0), static_cast<uint32_t>(50000ULL * 86400000ULL));
}

TEST(Clock, FollowsTheLocalWallClock) {
  const uint32_t before = TickCountOf(NowLocal());
  const uint32_t reading = FakeGetTickCount();
  const uint32_t after = TickCountOf(NowLocal());
  // Unsigned 32-bit differences keep the order test valid even if the counter wraps between the
  // readings.
  EXPECT_LE(static_cast<uint32_t>(reading - before), static_cast<uint32_t>(after - before));
}
