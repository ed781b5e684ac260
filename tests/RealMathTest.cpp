/*
 * Checks the real-to-integer conversions and the checked float operations, both for their values
 * and for which exception a given bad operand raises.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/Exceptions.h"
#include "Platform/RealMath.h"

// A tie goes to the even neighbour, so 2.5 gives 2 but 3.5 gives 4. The lowest int64 value is
// exactly representable and must still convert.
TEST(RealMath, RoundsTiesToEvenAndTruncatesTowardZero) {
  const struct {
    long double value;
    int64_t round, trunc;
  } cases[] = {
      {2.5L, 2, 2},   {3.5L, 4, 3},   {-2.5L, -2, -2}, {-3.5L, -4, -3}, {0.5L, 0, 0},
      {-0.5L, 0, 0},  {2.4999L, 2, 2}, {-1.7L, -2, -1}, {1e18L, 1000000000000000000, 1000000000000000000},
      {-9223372036854775808.0L, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Round(c.value), c.round) << static_cast<double>(c.value);
    EXPECT_EQ(Trunc(c.value), c.trunc) << static_cast<double>(c.value);
  }
}

TEST(RealMath, ImpossibleOperationsRaise) {
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  const long double inf = std::numeric_limits<long double>::infinity();
  // 9223372036854775808 is 2^63, one more than int64_t can hold, while its negative is accepted
  // above.
  for (long double v : {nan, inf, -inf, 9223372036854775808.0L, -1e19L}) {
    EXPECT_THROW(Round(v), EInvalidOp);
    EXPECT_THROW(Trunc(v), EInvalidOp);
  }
  EXPECT_THROW(FloatDivide(0.0f, 0.0f), EInvalidOp);
  EXPECT_THROW(FloatDivide(0.0L, -0.0L), EInvalidOp);
  EXPECT_THROW(FloatDivide(1.0L, 0.0L), EZeroDivide);
  // The quotient, about 3e41, would fit a long double but exceeds the float maximum near 3.4e38,
  // so the operand type decides the overflow.
  EXPECT_THROW(FloatDivide(3e38f, 1e-3f), EOverflow);
  EXPECT_THROW(FloatDivide(inf, inf), EInvalidOp);
  EXPECT_EQ(FloatDivide(1.0f, 4.0f), 0.25f);
  EXPECT_EQ(CheckFloat(2.5f), 2.5f);
  EXPECT_THROW(CheckFloat(std::numeric_limits<float>::infinity()), EOverflow);
  EXPECT_THROW(CheckFloat(nan), EInvalidOp);
}
