/*
 * Tables of inputs and exact results fix the behaviour of the utility routines: cursor directions,
 * group formations, the index spiral, colours, paths and text splitting. The tests are independent
 * of each other; the one global they change is ExeDir, which the path test swaps out and puts
 * back. Many rows sit on both sides of a limit, so moving a limit by one shows up as a failure.
 */
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "Platform/Exceptions.h"
#include "Platform/StringList.h"
#include "QZ_Defaults.h"
#include "QZ_PointsPrint.h"
#include "QZ_Utils.h"

namespace {
using D = TQZDirection;
}

TEST(UtilityRoutines, CursorDirections) {
  const struct {
    int32_t x, y;
    D dir;
  } cases[] = {
      {0, 0, D::dir_NA},    {15, 0, D::dir_NA},  {10, 11, D::dir_NA},  {16, 0, D::dir_W},
      {0, 20, D::dir_N},    {-20, 0, D::dir_E},  {0, -20, D::dir_S},   {20, -20, D::dir_SW},
      {20, 20, D::dir_NW},  {-20, 20, D::dir_NE}, {-20, -20, D::dir_SE}, {11, 11, D::dir_NW},
      {100, -42, D::dir_W}, {100, -43, D::dir_SW},
  };
  for (const auto& c : cases) EXPECT_EQ(QZGetCursorDirection(c.x, c.y), c.dir) << c.x << "," << c.y;
}

TEST(UtilityRoutines, GroupFormationPlaces) {
  // Member 1 stands on the origin. With five per row facing N, members 2 to 5 take the X offsets
  // -2, -1, 1 and 2, and member 6 starts the next row at (-2, 1), one tile behind. Other
  // directions turn the offset: facing E, (-2, 1) becomes (-1, -2), giving (49, 48). dir_NA puts
  // member 9 on the origin as well.
  const struct {
    int32_t originX, originY;
    D dir;
    int32_t member, perRow;
    TQZPoint place;
    // False when the wanted place lies outside 1 to 99 on this map of 100 by 100. The place is
    // then moved to the nearest edge, so X 100 becomes 99.
    bool reachable;
  } cases[] = {
      {50, 50, D::dir_N, 1, 5, {50, 50}, true},   {50, 50, D::dir_N, 2, 5, {48, 50}, true},
      {50, 50, D::dir_N, 3, 5, {49, 50}, true},   {50, 50, D::dir_N, 4, 5, {51, 50}, true},
      {50, 50, D::dir_N, 5, 5, {52, 50}, true},   {50, 50, D::dir_N, 6, 5, {48, 51}, true},
      {50, 50, D::dir_N, 10, 5, {52, 51}, true},  {50, 50, D::dir_E, 2, 5, {50, 48}, true},
      {50, 50, D::dir_E, 6, 5, {49, 48}, true},   {50, 50, D::dir_S, 6, 5, {52, 49}, true},
      {50, 50, D::dir_NE, 2, 5, {48, 48}, true},  {50, 50, D::dir_NA, 9, 5, {50, 50}, true},
      {50, 50, D::dir_N, 2, 1, {50, 51}, true},   {1, 1, D::dir_N, 2, 5, {1, 1}, false},
      {98, 50, D::dir_N, 5, 5, {99, 50}, false},  {98, 50, D::dir_N, 5, 4, {96, 51}, true},
      {99, 99, D::dir_N, 6, 5, {97, 99}, false},  {-5, 200, D::dir_N, 1, 5, {1, 99}, false},
  };
  for (const auto& c : cases) {
    // Starts with the wrong answer, so a call that leaves it unset fails the check.
    bool reachable = !c.reachable;
    EXPECT_EQ(GetPositionInGroup2(c.originX, c.originY, c.dir, c.member, c.perRow, 100, 100, reachable), c.place)
        << "member " << c.member << " facing " << TypeToString(c.dir);
    EXPECT_EQ(reachable, c.reachable) << "member " << c.member << " facing " << TypeToString(c.dir);
  }
}

TEST(UtilityRoutines, GroupFormationFailures) {
  bool reachable = true;
  try {
    // The map sizes are 0 as well, so the check of the row length has to come before the range
    // failure expected below.
    GetPositionInGroup2(50, 50, D::dir_N, 1, 0, 0, 0, reachable);
    FAIL() << "no failure";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message(), "Assertion failed (QZ_Utils.cpp, line 122)");
  }
  EXPECT_THROW(GetPositionInGroup2(50, 50, D::dir_N, 1, 5, 0, 100, reachable), ERangeError);
  // 70000 lies on this map of 80000, but does not fit the 16-bit coordinate of the result.
  EXPECT_THROW(GetPositionInGroup2(70000, 50, D::dir_N, 1, 5, 80000, 100, reachable), ERangeError);
  EXPECT_THROW(GetPositionInGroup2(50, 50, static_cast<D>(9), 1, 5, 100, 100, reachable), ERangeError);
}

// The spiral starts straight above the origin and runs clockwise, ring by ring: 1 to 8 at distance
// 1, 9 to 24 at distance 2, and 25 opens the third ring.
TEST(UtilityRoutines, SpiralIndices) {
  const struct {
    uint8_t index;
    TQZPointI offset;
  } cases[] = {
      {0, {0, 0}},  {1, {0, -1}}, {2, {1, -1}}, {3, {1, 0}},   {4, {1, 1}},    {5, {0, 1}},   {6, {-1, 1}},
      {7, {-1, 0}}, {8, {-1, -1}}, {9, {0, -2}}, {10, {1, -2}}, {11, {2, -2}}, {24, {-1, -2}}, {25, {0, -3}},
  };
  for (const auto& c : cases) {
    // Around (0, 0) many places are negative, which is why the result is a TQZPointI and is not
    // limited to the map.
    for (TQZPoint origin : {TQZPoint{0, 0}, TQZPoint{10, 20}}) {
      const TQZPointI p = GetPositionFromIndex(origin, c.index);
      EXPECT_EQ(p.X, origin.X + c.offset.X) << int(c.index);
      EXPECT_EQ(p.Y, origin.Y + c.offset.Y) << int(c.index);
    }
  }
  // Every index names its own tile, on the ring whose first index is (2d - 1)^2.
  std::set<std::pair<int32_t, int32_t>> seen;
  for (int i = 0; i < 256; ++i) {
    const TQZPointI p = GetPositionFromIndex({100, 100}, static_cast<uint8_t>(i));
    // Rings 0 to r together hold (2r + 1)^2 indices. For 24, the totals 1 and 9 are passed but 25
    // is not, so the ring is 2.
    int ring = 0;
    while ((2 * ring + 1) * (2 * ring + 1) <= i) ++ring;
    EXPECT_EQ(std::max(std::abs(p.X - 100), std::abs(p.Y - 100)), ring) << i;
    EXPECT_TRUE(seen.insert({p.X, p.Y}).second) << i;
  }
}

TEST(UtilityRoutines, PingColours) {
  // Each limit belongs to the worse colour: 300, 600 and 1000 already give the next one.
  const struct {
    uint16_t ping;
    uint32_t colour;
  } cases[] = {{0, ICGREEN},    {299, ICGREEN},  {300, ICYELLOW}, {599, ICYELLOW},
               {600, ICORANGE}, {999, ICORANGE}, {1000, ICRED},   {65535, ICRED}};
  for (const auto& c : cases) EXPECT_EQ(GetPingColor(c.ping), c.colour) << c.ping;
  EXPECT_EQ(GetPingColor(299), 0xFF00C000u);
  EXPECT_EQ(GetPingColor(1000), 0xFF0707FFu);
}

TEST(UtilityRoutines, ColourConversions) {
  const struct {
    int32_t r, g, b;
    // The third value is the mean of the largest and smallest channel, so pure red gives 0.5 and
    // not 1. Greys have no hue and report 0.5.
    float h, s, l;
  } hsb[] = {
      {128, 128, 128, 0.5f, 0, 128.0f / 255}, {255, 0, 0, 0, 1, 0.5f},         {0, 255, 0, 1.0f / 3, 1, 0.5f},
      {0, 0, 255, 2.0f / 3, 1, 0.5f},         {255, 0, 255, 5.0f / 6, 1, 0.5f}, {0, 0, 0, 0.5f, 0, 0},
  };
  for (const auto& c : hsb) {
    float h, s, l;
    ConvertRGB2HSB(c.r, c.g, c.b, h, s, l);
    EXPECT_FLOAT_EQ(h, c.h) << c.r << "," << c.g << "," << c.b;
    EXPECT_FLOAT_EQ(s, c.s) << c.r << "," << c.g << "," << c.b;
    EXPECT_FLOAT_EQ(l, c.l) << c.r << "," << c.g << "," << c.b;
  }

  // Every step in single precision: with wider intermediates these hues would come out
  // 0.0747967511 and 0.194594592.
  const struct {
    int32_t r, g, b;
    float h;
  } singleSteps[] = {{205, 92, 0, 0.0747967437f}, {154, 185, 0, 0.194594607f}};
  for (const auto& c : singleSteps) {
    float h, s, l;
    ConvertRGB2HSB(c.r, c.g, c.b, h, s, l);
    // Compared exactly, because EXPECT_FLOAT_EQ allows a few units in the last place and would
    // accept the wider result too.
    EXPECT_EQ(h, c.h) << c.r << "," << c.g << "," << c.b;
  }

  // Back and forth gives the colour again.
  for (uint32_t c : {0x000000u, 0xFFFFFFu, 0x3A3AF8u, 0x123456u, 0xC0FFEEu, 0x808080u, 0x0099FFu}) {
    float h, s, l;
    // Red is in the lowest byte and blue in the highest of the three.
    ConvertRGB2HSB(c & 0xFF, (c >> 8) & 0xFF, c >> 16, h, s, l);
    uint8_t r, g, b;
    ConvertHSB2RGB(h, s, l, r, g, b);
    EXPECT_EQ(r | g << 8 | b << 16, c) << std::hex << c;
  }
  uint8_t r, g, b;
  // Inputs outside 0 to 1 are limited first: (2, -1, 5) acts as (1, 0, 1), which is white, and
  // (-3, 7, 0.5) as (0, 1, 0.5), which is red.
  ConvertHSB2RGB(2, -1, 5, r, g, b);
  EXPECT_EQ((std::array<int, 3>{r, g, b}), (std::array<int, 3>{255, 255, 255}));
  ConvertHSB2RGB(-3, 7, 0.5f, r, g, b);
  EXPECT_EQ((std::array<int, 3>{r, g, b}), (std::array<int, 3>{255, 0, 0}));

  const struct {
    // Dark colours are lightened: black becomes 0x33 per channel, which is 51 of 255 or 0.2, while
    // white stays. The top byte passes through unchanged.
    uint32_t flag, text;
  } text[] = {{0xFF0000FF, 0xFF3A3AF8}, {0xFF000000, 0xFF333333}, {0xFFFFFFFF, 0xFFFFFFFF},
              {0x800000FF, 0x803A3AF8}, {0x00000000, 0x00333333}};
  for (const auto& c : text) EXPECT_EQ(FlagColorToTextColor(c.flag), c.text) << std::hex << c.flag;
}

TEST(UtilityRoutines, MapPathsAndDelimiters) {
  const std::string saved = std::exchange(ExeDir, "/srv/game/");
  // MapNameToPath joins its parts with backslashes after ExeDir, so the result needs FixDelim
  // before it names a path with slashes throughout. The last argument chooses between MapsMP and
  // Maps.
  EXPECT_EQ(MapNameToPath("Lake", "map", true), "/srv/game/MapsMP\\Lake\\Lake.map");
  EXPECT_EQ(MapNameToPath("Lake", "dat", false), "/srv/game/Maps\\Lake\\Lake.dat");
  EXPECT_EQ(FixDelim(MapNameToPath("Lake", "map", true)), "/srv/game/MapsMP/Lake/Lake.map");
  // Delimiters are replaced one for one; doubled ones are not merged.
  EXPECT_EQ(FixDelim("\\\\a\\"), "//a/");
  ExeDir = saved;
}

TEST(UtilityRoutines, ParseDelimitedKeepsEveryPiece) {
  const struct {
    // Pieces between neighbouring delimiters and at the ends are kept even when empty, so an empty
    // value gives one empty item. Matching respects case and takes the leftmost delimiter, which
    // leaves ">c" in the sixth row. An empty delimiter does not split.
    std::string value, delimiter;
    std::vector<std::string> items;
  } cases[] = {
      {"a,,b", ",", {"a", "", "b"}},
      {"a,", ",", {"a", ""}},
      {",a", ",", {"", "a"}},
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {"a<>b<>>c", "<>", {"a", "b", ">c"}},
      {"a,b", "", {"a,b"}},
      {"A|a|", "a", {"A|", "|"}},
      // A value whose end and the delimiter together read as one more delimiter is not cut there.
      {"xa", "aa", {"xa"}},
      {"xba", "bab", {"xba"}},
      {"aaaa", "aa", {"", "", ""}},
  };
  for (const auto& c : cases) {
    TStringList sl;
    // An old item that must be gone afterwards.
    sl.Add("left over");
    ParseDelimited(sl, c.value, c.delimiter);
    std::vector<std::string> items;
    for (int32_t i = 0; i < sl.Count(); ++i) items.push_back(sl[i]);
    EXPECT_EQ(items, c.items) << c.value << " split at " << c.delimiter;
    // Any update begun on the list has to be ended again.
    EXPECT_EQ(sl.UpdateCount(), 0);
  }
}

TEST(UtilityRoutines, SwapAndLength) {
  uint32_t a = 1, b = 0xFFFFFFFF;
  QZSwapInt(a, b);
  EXPECT_EQ(a, 0xFFFFFFFFu);
  EXPECT_EQ(b, 1u);
  // The two ends of the signed byte range, which must keep their signs when swapped.
  int8_t c = -128, d = 127;
  QZSwapInt(c, d);
  EXPECT_EQ(c, 127);
  EXPECT_EQ(d, -128);
  EXPECT_EQ(GetLength(3.0f, -4.0f), 5.0f);
  // The length itself, 3e38, would fit a float, but its square of 9e76 does not, and that alone is
  // enough to fail.
  EXPECT_THROW(GetLength(3e38f, 0.0f), EOverflow);
}
