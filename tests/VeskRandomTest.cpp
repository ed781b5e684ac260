#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "FailureText.h"
#include "Platform/Exceptions.h"
#include "QZ_Utils.h"

namespace {
// The generator's state is process-wide: every test starts from a known one.
class VeskRandomTest : public testing::Test {
 protected:
  void SetUp() override { SetVeskSeed(1); }
  void TearDown() override { SetVeskSeed(1); }
};
}  // namespace

TEST_F(VeskRandomTest, SequenceFromSeedOne) {
  EXPECT_EQ(VeskRandom(), 16807.0L / 2147483647);
  EXPECT_EQ(GetVeskSeed(), 16807);
  SetVeskSeed(1);
  for (int32_t expected : {0, 1, 7, 4}) EXPECT_EQ(VeskRandom(10), expected);
  EXPECT_EQ(GetVeskSeed(), 984943658);
  // The check value that Park and Miller publish for the minimal standard generator.
  SetVeskSeed(1);
  for (int i = 0; i < 10000; ++i) VeskRandom();
  EXPECT_EQ(GetVeskSeed(), 1043618065);
}

TEST_F(VeskRandomTest, StateStaysValidAtTheEdges) {
  SetVeskSeed(2147483646);
  VeskRandom();
  EXPECT_EQ(GetVeskSeed(), 2147483647 - 16807);
  // Schrage's T is 0 for no valid state; from 127773 it is negative and the modulus is added.
  SetVeskSeed(127773);
  const long double r = VeskRandom();
  EXPECT_EQ(GetVeskSeed(), 2147480811);
  EXPECT_GT(r, 0);
  EXPECT_LT(r, 1);
}

TEST_F(VeskRandomTest, SeedsOutsideTheValidStatesFail) {
  for (int32_t seed : {0, -5, 2147483647}) {
    EXPECT_EQ(AssertionText([&] { SetVeskSeed(seed); }),
              "VeskSeed initialised incorrectly: " + std::to_string(seed) + " (QZ_Utils.cpp, line 370)");
    EXPECT_EQ(GetVeskSeed(), 1);
  }
  SetVeskSeed(2147483646);
  EXPECT_EQ(GetVeskSeed(), 2147483646);
}

TEST_F(VeskRandomTest, DrawsFailUntilSeeded) {
  FVeskSeed = 0;
  const std::string unseeded = "VeskSeed initialised incorrectly: 0 (QZ_Utils.cpp, line 403)";
  EXPECT_EQ(AssertionText([] { VeskRandom(); }), unseeded);
  EXPECT_EQ(AssertionText([] { VeskRandom(10); }), unseeded);
  EXPECT_EQ(AssertionText([] { VeskRandomS(int32_t(3)); }), unseeded);
  EXPECT_EQ(AssertionText([] { VeskRandomS(0.5f); }), unseeded);
  EXPECT_EQ(FVeskSeed, 0);
}

TEST_F(VeskRandomTest, RangesAdvanceOneStepEach) {
  for (int i = 0; i < 3; ++i) {
    const int32_t before = GetVeskSeed();
    EXPECT_EQ(VeskRandom(1), 0);
    EXPECT_EQ(VeskRandomS(int32_t(0)), 0);
    SetVeskSeed(before);
    VeskRandom();
    VeskRandom();
    const int32_t afterTwoSteps = GetVeskSeed();
    SetVeskSeed(before);
    VeskRandom(1);
    VeskRandomS(0.0f);
    EXPECT_EQ(GetVeskSeed(), afterTwoSteps);
  }
  EXPECT_EQ(VeskRandom(0), 0);
}

TEST_F(VeskRandomTest, SymmetricRangesFollowTheIntegerDraw) {
  for (int i = 0; i < 200; ++i) {
    const int32_t before = GetVeskSeed();
    const int32_t k = VeskRandom(7);
    SetVeskSeed(before);
    EXPECT_EQ(VeskRandomS(int32_t(3)), k - 3);

    SetVeskSeed(before);
    const int32_t n = VeskRandom(10001);
    SetVeskSeed(before);
    const float v = VeskRandomS(0.5f);
    EXPECT_EQ(v, static_cast<float>(n / 10000.0L - 0.5L));
    EXPECT_GE(v, -0.5f);
    EXPECT_LE(v, 0.5f);
  }
}

// The count of a real range is R * 20000 in single precision, rounded ties to even: 0.000125
// and 0.000225 give exactly 2.5 and 4.5 there (rounding half up, or a product in double, would
// draw from 4 and 6 values instead of 3 and 5), -0.000125 gives -2.5.
TEST_F(VeskRandomTest, RealRangeCountRoundsTiesToEven) {
  const struct {
    float range;
    int32_t count;
  } cases[] = {{0.5f, 10001}, {0.000025f, 1}, {0.000125f, 3}, {0.000225f, 5}, {-0.000125f, -1}};
  for (const auto& c : cases) {
    SetVeskSeed(1);
    std::vector<int32_t> draws;
    for (int i = 0; i < 6; ++i) draws.push_back(VeskRandom(c.count));
    SetVeskSeed(1);
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(VeskRandomS(c.range), static_cast<float>(draws[i] / 10000.0L - c.range)) << c.range << " draw " << i;
  }
  // From seed 1 the draws from 3 values are 0, 0, 2, 1, 1, 0.
  SetVeskSeed(1);
  for (int32_t k : {0, 0, 2, 1, 1, 0}) EXPECT_EQ(VeskRandomS(0.000125f), static_cast<float>(k / 10000.0L - 0.000125f));
}

TEST_F(VeskRandomTest, RangesThatDoNotFitFail) {
  EXPECT_THROW(VeskRandomS(int32_t(1073741824)), ERangeError);
  EXPECT_THROW(VeskRandomS(int32_t(-1073741825)), ERangeError);
  EXPECT_THROW(VeskRandomS(1e6f), ERangeError);
  EXPECT_THROW(VeskRandomS(1e20f), ERangeError);
  EXPECT_EQ(GetVeskSeed(), 1);
  const int32_t r = VeskRandomS(int32_t(1073741823));
  EXPECT_GE(r, -1073741823);
  EXPECT_LE(r, 1073741823);
}
