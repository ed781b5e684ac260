/*
 * Exact results are pinned here for the map types: directions, points, rectangles, distances and
 * their stream bytes. The tests share no state, so each can be read and run alone. Most walk a
 * table or a list of edge values, and float results are mostly compared bit for bit. The checks
 * lean on one another's rules: coordinates of a TQZPoint run from 0 to 65535, Y grows southwards,
 * and a result that does not fit its type fails with an exception instead of wrapping.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Platform/Exceptions.h"
#include "QZ_CommonClasses.h"
#include "QZ_Points.h"

#include "QZ_PointsPrint.h"

namespace {
using D = TQZDirection;

// Gives the whole content even though the position stands at the end after the writes.
std::string Bytes(const TQZMemoryStream& s) { return s.ReadAsText(); }
}  // namespace

// One row per direction, so that the neighbour, the unit vector, the vertex tile and both turning
// functions stay consistent with each other.
TEST(Points, DirectionTables) {
  const struct {
    D dir;
    const char* text;
    TQZPoint neighbour;  // of (10, 10)
    TQZPointF unit;
    // Only three directions move the tile: NE adds 1 to X, SW adds 1 to Y and SE adds 1 to both.
    TQZPoint vertexTile;  // of (10, 10)
    // The ring skips dir_NA: after NW comes N, and before N comes NW. Starting from dir_NA, the
    // next step enters the ring at N and the previous one at NW.
    D next, prev;
  } cases[] = {
      {D::dir_NA, "N/A", {10, 10}, {0, 0}, {10, 10}, D::dir_N, D::dir_NW},
      {D::dir_N, "N", {10, 9}, {0, -1}, {10, 10}, D::dir_NE, D::dir_NW},
      {D::dir_NE, "NE", {11, 9}, {0.7f, -0.7f}, {11, 10}, D::dir_E, D::dir_N},
      {D::dir_E, "E", {11, 10}, {1, 0}, {10, 10}, D::dir_SE, D::dir_NE},
      {D::dir_SE, "SE", {11, 11}, {0.7f, 0.7f}, {11, 11}, D::dir_S, D::dir_E},
      {D::dir_S, "S", {10, 11}, {0, 1}, {10, 10}, D::dir_SW, D::dir_SE},
      {D::dir_SW, "SW", {9, 11}, {-0.7f, 0.7f}, {10, 11}, D::dir_W, D::dir_S},
      {D::dir_W, "W", {9, 10}, {-1, 0}, {10, 10}, D::dir_NW, D::dir_SW},
      {D::dir_NW, "NW", {9, 9}, {-0.7f, -0.7f}, {10, 10}, D::dir_N, D::dir_W},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TypeToString(c.dir), c.text);
    // The result carries the direction it was asked for, and dir_NA leaves the place unchanged.
    const TQZPointDir step = QZGetPointInDir({10, 10}, c.dir);
    EXPECT_EQ(step.Loc, c.neighbour);
    EXPECT_EQ(step.Dir, c.dir);
    // Diagonals use 0.7 rather than the root of one half, so their length is about 0.99. Exact
    // comparison keeps that rounding from being refined unnoticed.
    EXPECT_EQ(QZGetVertex(c.dir).X, c.unit.X);
    EXPECT_EQ(QZGetVertex(c.dir).Y, c.unit.Y);
    EXPECT_EQ(QZGetVertexTile({10, 10}, c.dir), c.vertexTile);
    EXPECT_EQ(QZNextDirection(c.dir), c.next);
    EXPECT_EQ(QZPrevDirection(c.dir), c.prev);
  }
}

// The results match scaling the vector until its longer side is 1 and rounding both sides, halves
// to even. For (10, 10) to (8, 13) the vector (-2, 3) becomes (-0.67, 1), then (-1, 1), which is
// SW. The last row spans the full coordinate range, where a 16-bit difference would wrap.
TEST(Points, DirectionOfAVector) {
  const struct {
    TQZPoint from, to;
    D dir;
  } cases[] = {
      {{10, 10}, {12, 11}, D::dir_E},   // 0.5 rounds to 0
      {{10, 10}, {12, 9}, D::dir_E},    // -0.5 rounds to 0
      {{10, 10}, {13, 12}, D::dir_SE},  // 0.67 rounds to 1
      {{10, 10}, {10, 4}, D::dir_N},
      {{10, 10}, {9, 9}, D::dir_NW},
      {{10, 10}, {8, 13}, D::dir_SW},
      {{0, 65535}, {65535, 0}, D::dir_NE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QZGetDirection(c.from, c.to), c.dir) << TypeToString(c.to);
    // Whole coordinates up to 65535 are exact in single precision, so both point forms must agree
    // on each row.
    const TQZPointF from = QZPointF(c.from), to = QZPointF(c.to);
    EXPECT_EQ(QZGetDirection(from, to), c.dir) << TypeToString(c.to);
    // The integer form gives the direction of the reversed vector.
    EXPECT_EQ(QZGetDirection(int32_t(c.from.X) - c.to.X, int32_t(c.from.Y) - c.to.Y), c.dir) << TypeToString(c.to);
  }
  // Here the arguments are start minus target, so a negative X points east and a positive Y points
  // north.
  EXPECT_EQ(QZGetDirection(-1, 0), D::dir_E);
  EXPECT_EQ(QZGetDirection(0, 1), D::dir_N);
  // The smallest int32_t has no positive counterpart, so taking its absolute value in 32 bits
  // would overflow.
  EXPECT_EQ(QZGetDirection(std::numeric_limits<int32_t>::min(), 0), D::dir_E);
  EXPECT_EQ(QZGetDirection(QZPointF(0, 0), QZPointF(-1.5f, -2)), D::dir_NW);
  // The float form subtracts in single precision: 0.5 - (-1e-9) is 0.5 there, which rounds to 0;
  // kept wider, the ratio would be above one half and give dir_SE.
  EXPECT_EQ(QZGetDirection(QZPointF(0, -1e-9f), QZPointF(1, 0.5f)), D::dir_E);
}

// Equal points have no direction. The answer is an exception and not dir_NA, so a caller must rule
// out equal points first.
TEST(Points, DirectionOfTheZeroVectorIsAnInvalidOperation) {
  EXPECT_THROW(QZGetDirection(0, 0), EInvalidOp);
  EXPECT_THROW(QZGetDirection(TQZPoint{7, 7}, TQZPoint{7, 7}), EInvalidOp);
  EXPECT_THROW(QZGetDirection(QZPointF(1.5f, 2), QZPointF(1.5f, 2)), EInvalidOp);
}

TEST(Points, DirModifierAndVertexDirections) {
  const struct {
    D a, b;
    // Equals 4 minus the number of 45 degree steps between the two, counted the shorter way round:
    // N and SE are 3 apart, giving 1. NW and N are neighbours across the end of the ring, giving
    // 3. dir_NA counts as the step before N.
    int modifier;
  } cases[] = {
      {D::dir_N, D::dir_S, 0}, {D::dir_N, D::dir_N, 4}, {D::dir_NW, D::dir_SE, 0}, {D::dir_N, D::dir_E, 2},
      {D::dir_E, D::dir_N, 2}, {D::dir_N, D::dir_SE, 1}, {D::dir_NA, D::dir_N, 3}, {D::dir_NW, D::dir_N, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDirModifier(c.a, c.b), c.modifier) << int(c.a) << " " << int(c.b);

  // Takes tile minus vertex, the reverse of QZGetVertexTile: the SE vertex of (10, 10) is (11,
  // 11), so the difference -1, -1 gives SE. Each argument may only be 0 or -1.
  EXPECT_EQ(QZGetVertexDir(-1, -1), D::dir_SE);
  EXPECT_EQ(QZGetVertexDir(-1, 0), D::dir_NE);
  EXPECT_EQ(QZGetVertexDir(0, -1), D::dir_SW);
  EXPECT_EQ(QZGetVertexDir(0, 0), D::dir_NW);
}

TEST(Points, Rectangles) {
  // A fractional coordinate is enclosed by its two whole neighbours, a whole one by the numbers
  // one below and one above: 5.5 gives 5 and 6, while 3.0 gives 2 and 4.
  EXPECT_EQ(QZRect(QZPointF(3.0f, 5.5f)), QZRect(2, 5, 4, 6));
  EXPECT_EQ(QZRect(QZPointF(3.4f, 0)), QZRect(3, -1, 4, 1));
  EXPECT_EQ(QZRect(QZPointF(-0.5f, -2)), QZRect(-1, -3, 0, -1));
  // Sides below 0 are raised to 0, even when growing by 0. Shrinking does not keep the sides in
  // order: by -10, Left becomes 1 + 10 = 11, while Right becomes 5 - 10 = -5 and then 0.
  EXPECT_EQ(QZRectGrow(QZRect(1, 1, 5, 5), 3), QZRect(0, 0, 8, 8));
  EXPECT_EQ(QZRectGrow(QZRect(1, 1, 5, 5), -10), QZRect(11, 11, 0, 0));
  EXPECT_EQ(QZRectGrow(QZRect(-5, 2, -1, 3), 0), QZRect(0, 2, 0, 3));

  const TQZRect r = QZRect(2, 3, 4, 5);
  // All four edges belong to the rectangle, for whole and for float points.
  EXPECT_TRUE(QZInRect(TQZPoint{2, 3}, r));
  EXPECT_TRUE(QZInRect(TQZPoint{4, 5}, r));
  EXPECT_FALSE(QZInRect(TQZPoint{5, 5}, r));
  EXPECT_FALSE(QZInRect(TQZPoint{2, 2}, r));
  EXPECT_TRUE(QZInRect(QZPointF(4.0f, 3.0f), r));
  EXPECT_FALSE(QZInRect(QZPointF(4.01f, 3.0f), r));
  EXPECT_FALSE(QZInRect(QZPointF(3.0f, 2.99f), r));
}

TEST(Points, ResultsOutsideTheirTypeFail) {
  // Each call goes just past a limit: 65535 for point coordinates, 32767 and -32768 for rectangle
  // sides, the last known direction for enum values. Rounding comes before the check, so -0.6
  // fails as -1, and QZRect of 32767.0 fails because its right side would be 32768.
  const std::function<void()> rangeErrors[] = {
      [] { QZPointX1Y1({65535, 0}); },
      [] { QZPointX1Y1({0, 65535}); },
      [] { QZPointBelow({0, 65535}); },
      [] { QZGetPointInDir({0, 5}, D::dir_W); },
      [] { QZGetPointInDir({5, 0}, D::dir_NE); },
      [] { QZGetPointInDir({65535, 5}, D::dir_SE); },
      [] { QZGetVertexTile({65535, 0}, D::dir_NE); },
      [] { QZGetVertexTile({0, 65535}, D::dir_SW); },
      [] { QZPointRound(QZPointF(-0.6f, 0)); },
      [] { QZPointRound(QZPointF(0, 65535.6f)); },
      [] { QZPoint(TQZPointI{65536, 0}); },
      [] { QZRect(QZPointF(32767.0f, 0)); },
      [] { QZRect(QZPointF(0, -32768.5f)); },
      [] { QZRectGrow(QZRect(0, 0, 32767, 0), 1); },
      [] { QZRectGrow(QZRect(0, 0, 0, 0), std::numeric_limits<int32_t>::min()); },
      [] { QZGetVertexDir(1, 0); },
      [] { QZGetVertexDir(0, -2); },
      [] { TypeToString(static_cast<D>(9)); },
      [] { QZNextDirection(static_cast<D>(9)); },
      [] { GetDirModifier(D::dir_N, static_cast<D>(200)); },
      [] { QZGetVertex(static_cast<D>(9)); },
  };
  for (size_t i = 0; i < std::size(rangeErrors); ++i) EXPECT_THROW(rangeErrors[i](), ERangeError) << "case " << i;

  // The nearest values that still fit: -0.4 rounds to 0 and 65535.4 to 65535.
  EXPECT_EQ(QZPointRound(QZPointF(-0.4f, 65535.4f)), (TQZPoint{0, 65535}));
  EXPECT_EQ(QZRectGrow(QZRect(0, 0, 32766, 0), 1), QZRect(0, 0, 32767, 1));
}

TEST(Points, NegativeCoordinateIsAnAssertionBeforeTheRangeCheck) {
  // The third point breaks both rules, X too large and Y negative, and must still report the
  // assertion.
  for (TQZPointI p : {TQZPointI{-1, 0}, TQZPointI{0, -1}, TQZPointI{70000, -1}}) {
    try {
      QZPoint(p);
      ADD_FAILURE() << "no failure";
    } catch (const EAssertionFailed& e) {
      // The whole message is compared, so a changed file name or number in it fails here as well.
      EXPECT_EQ(e.Message(), "Assertion failed (QZ_Points.cpp, line 81)");
    }
  }
  EXPECT_EQ(QZPoint(TQZPointI{65535, 0}), (TQZPoint{65535, 0}));
}

TEST(Points, LengthsComparisonsAndTexts) {
  // An approximate distance: the longer side plus 0.41 times the shorter, here 4 + 3 * 0.41 =
  // 5.23. GetLength below gives the true 5.
  EXPECT_EQ(QZLength({0, 0}, {3, 4}), 5.23f);
  EXPECT_EQ(QZLength({3, 4}, {0, 0}), 5.23f);
  // Extended precision, then single: 12.6899996; in single throughout it would be 12.6900005.
  EXPECT_EQ(QZLength({0, 0}, {9, 9}), 12.6899996f);
  EXPECT_EQ(GetLength(TQZPoint{0, 0}, TQZPoint{3, 4}), 5.0f);
  // The sum of squares is about 8.6e9, too large for 32 bits.
  EXPECT_EQ(GetLength(TQZPoint{0, 0}, TQZPoint{65535, 65535}), static_cast<float>(65535 * std::sqrt(2.0L)));
  EXPECT_EQ(GetLength(QZPointF(0.5f, 0), QZPointF(3.5f, -4)), 5.0f);
  // Both inputs fit a float, but their difference of 6e38 does not.
  EXPECT_THROW(GetLength(QZPointF(-3e38f, 0), QZPointF(3e38f, 0)), EOverflow);

  // The weight belongs to the first point: X is 10 * 0.25 + 0 * 0.75 = 2.5.
  const TQZPointF m = Mix(QZPointF(10, 0), QZPointF(0, 10), 0.25f);
  EXPECT_EQ(m.X, 2.5f);
  EXPECT_EQ(m.Y, 7.5f);

  EXPECT_TRUE(QZSamePointF(QZPointF(1, 2), QZPointF(1, 2)));
  // The difference must be strictly below the tolerance, so with 0 even equal points count as
  // different, and 0.5 apart fails at 0.5.
  EXPECT_FALSE(QZSamePointF(QZPointF(1, 2), QZPointF(1, 2), 0));
  EXPECT_TRUE(QZSamePointF(QZPointF(1, 2), QZPointF(1.5f, 2.25f), 0.6f));
  EXPECT_FALSE(QZSamePointF(QZPointF(1, 2), QZPointF(1.5f, 2), 0.5f));
  EXPECT_TRUE(QZSamePointDir(QZPointDir(1, 2, D::dir_E), QZPointDir({1, 2}, D::dir_E)));
  EXPECT_FALSE(QZSamePointDir(QZPointDir(1, 2, D::dir_E), QZPointDir(1, 2, D::dir_W)));

  // Halves round to the even neighbour: 2.5 down to 2, 3.5 up to 4.
  EXPECT_EQ(QZPointRound(QZPointF(2.5f, 3.5f)), (TQZPoint{2, 4}));
  // The vertex two diagonal tiles share, here the larger X with the larger Y.
  EXPECT_EQ(QZGetDiagVertex({3, 8}, {4, 7}), (TQZPoint{4, 8}));
  EXPECT_TRUE(QZStepIsDiag({3, 8}, {4, 7}));
  EXPECT_FALSE(QZStepIsDiag({3, 8}, {4, 8}));
  TQZPoint a{1, 2}, b{3, 4};
  QZSwapPoints(a, b);
  EXPECT_EQ(a, (TQZPoint{3, 4}));
  EXPECT_EQ(b, (TQZPoint{1, 2}));

  EXPECT_EQ(TypeToString(TQZPoint{0, 65535}), "(0;65535)");
  EXPECT_EQ(TypeToString(TQZPoint{12, 7}), "(12;7)");
}

TEST(Points, StreamForms) {
  TQZMemoryStream s;
  EXPECT_EQ(s.Write(TQZPoint{1, 0x0302}), 4);
  s.Write(QZPointDir(10, 20, D::dir_E));
  EXPECT_EQ(s.Write(D::dir_NW), 1);
  EXPECT_EQ(s.Write(QZPointF(1.0f, -2.0f)), 8);
  // Values are stored low byte first, in 4 + 5 + 1 + 8 = 18 bytes. The length is passed explicitly
  // because the text contains zero bytes, at which a plain literal would end.
  EXPECT_EQ(Bytes(s), std::string("\x01\x00\x02\x03"
                                  "\x0A\x00\x14\x00\x03"
                                  "\x08"
                                  "\x00\x00\x80\x3F\x00\x00\x00\xC0",
                                  18));
  s.SetPosition(0);
  TQZPoint p{};
  TQZPointDir pd{};
  D d{};
  TQZPointF pf{};
  EXPECT_EQ(s.Read(p), 4);
  s.Read(pd);
  EXPECT_EQ(s.Read(d), 1);
  EXPECT_EQ(s.Read(pf), 8);
  EXPECT_EQ(p, (TQZPoint{1, 0x0302}));
  EXPECT_TRUE(QZSamePointDir(pd, QZPointDir(10, 20, D::dir_E)));
  EXPECT_EQ(d, D::dir_NW);
  EXPECT_EQ(pf.X, 1.0f);
  EXPECT_EQ(pf.Y, -2.0f);
  // Reading at the end reports 0 bytes and does not throw.
  EXPECT_EQ(s.Read(p), 0);

  // A direction byte is taken unchecked; a point cut by the end keeps the part not reached.
  TQZMemoryStream t;
  t.Write(uint8_t(12));
  t.Write(uint16_t(7));
  t.SetPosition(0);
  EXPECT_EQ(t.Read(d), 1);
  EXPECT_EQ(static_cast<int>(d), 12);
  // Preset so that an untouched half shows: the two bytes left fill X with 7, and Y keeps 200.
  p = {100, 200};
  EXPECT_EQ(t.Read(p), 2);
  EXPECT_EQ(p, (TQZPoint{7, 200}));
}
