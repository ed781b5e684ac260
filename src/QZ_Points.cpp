/*
 * Builds, compares and moves map points and rectangles, and works out directions and distances
 * between them. Directions are numbered clockwise from 1 for north to 8 for north-west, with 0 for
 * none, and Y grows downwards; the direction tables share this order and are read through
 * DirIndex. To find a direction, a vector is divided by its larger component, rounded to -1, 0 or
 * 1 on each axis and looked up in a 3 by 3 table. Integer steps are computed in a wider type and
 * range-checked on the way back to 16 bits. The functions keep no state between calls.
 */
#include "QZ_Points.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Platform/Exceptions.h"
#include "Platform/RealMath.h"

const char* const DirectionText[9] = {"N/A", "N", "NE", "E", "SE", "S", "SW", "W", "NW"};

const TQZPointI DirNeighbour[9] = {{0, 0}, {0, -1}, {1, -1}, {1, 0}, {1, 1},
                                   {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}};

// The diagonals are not normalised to length 1: both axes carry the single nearest to 0.7.
const TQZPointF DirUnitVector[9] = {{0, 0},       {0, -1},       {0.7f, -0.7f}, {1, 0},
                                    {0.7f, 0.7f}, {0, 1},        {-0.7f, 0.7f}, {-1, 0},
                                    {-0.7f, -0.7f}};

// Only corners on the right or lower side move the point: NE adds 1 to X, SW adds 1 to Y and SE
// does both. NW and the straight directions leave it as it is.
const TQZPointI DirVertexTile[9] = {{0, 0}, {0, 0}, {1, 0}, {0, 0}, {1, 1},
                                    {0, 0}, {0, 1}, {0, 0}, {0, 0}};

namespace {
// Indexed by the rounded components [A + 1][B + 1] of the vector from one place to another.
constexpr TQZDirection DirOfRoundedVector[3][3] = {
    {TQZDirection::dir_NW, TQZDirection::dir_W, TQZDirection::dir_SW},
    {TQZDirection::dir_N, TQZDirection::dir_NA, TQZDirection::dir_S},
    {TQZDirection::dir_NE, TQZDirection::dir_E, TQZDirection::dir_SE},
};

// A and B are the components divided by the larger magnitude and rounded, so -1, 0 or 1.
TQZDirection DirectionOf(int64_t A, int64_t B) { return DirOfRoundedVector[A + 1][B + 1]; }

// A coordinate plus a signed step, kept on the 16-bit map.
uint16_t Step(uint16_t aCoord, int64_t aDelta) { return RangeCheck<uint16_t>(aCoord + aDelta); }

// The sum is signed and wide, so a step west from X = 0 reaches the range check as -1 instead of
// wrapping to 65535.
TQZPoint Offset(TQZPoint P, TQZPointI aOffset) { return {Step(P.X, aOffset.X), Step(P.Y, aOffset.Y)}; }

// floor and ceil, except that a whole coordinate takes the cells on both sides of it.
void CellBounds(float aValue, int16_t& aLow, int16_t& aHigh) {
  long double low = std::floor(static_cast<long double>(aValue));
  long double high = std::ceil(static_cast<long double>(aValue));
  // Without this a whole coordinate would give an empty span: 2.3 gives 2 and 3, while 2.0 gives 1
  // and 3. The comparison is exact, since a long double holds every float value.
  if (low == aValue) {
    low -= 1;
    high += 1;
  }
  aLow = RangeCheck<int16_t>(Trunc(low));
  aHigh = RangeCheck<int16_t>(Trunc(high));
}

// Results below 0 are clamped to 0, whichever edge they belong to; only the upper end is left to
// the range check.
int16_t Grow(int16_t aBound, int64_t aDelta) { return RangeCheck<int16_t>(std::max<int64_t>(aBound + aDelta, 0)); }
}  // namespace

// Values past 8 throw, so the nine-entry tables are not read beyond their end.
int DirIndex(TQZDirection aDir) {
  const int i = static_cast<int>(aDir);
  if (i > 8) throw ERangeError();
  return i;
}

TQZPoint QZPoint(uint16_t X, uint16_t Y) { return {X, Y}; }

TQZPoint QZPoint(TQZPointI P) {
  Assert(P.X >= 0, "", "QZ_Points.cpp", 81);
  Assert(P.Y >= 0, "", "QZ_Points.cpp", 81);
  return {RangeCheck<uint16_t>(P.X), RangeCheck<uint16_t>(P.Y)};
}

TQZPointF QZPointF(TQZPoint P) { return {static_cast<float>(P.X), static_cast<float>(P.Y)}; }
TQZPointF QZPointF(float X, float Y) { return {X, Y}; }

TQZPointDir QZPointDir(uint16_t X, uint16_t Y, TQZDirection Dir) { return {{X, Y}, Dir}; }
TQZPointDir QZPointDir(TQZPoint P, TQZDirection Dir) { return {P, Dir}; }

TQZPoint QZPointX1Y1(TQZPoint P) { return Offset(P, {1, 1}); }
TQZPoint QZPointBelow(TQZPoint P) { return Offset(P, {0, 1}); }

TQZPoint QZPointRound(TQZPointF P) {
  return {RangeCheck<uint16_t>(Round(P.X)), RangeCheck<uint16_t>(Round(P.Y))};
}

bool QZSamePoint(TQZPoint P1, TQZPoint P2) { return P1.X == P2.X && P1.Y == P2.Y; }
bool QZSamePointF(TQZPointF P1, TQZPointF P2) { return P1.X == P2.X && P1.Y == P2.Y; }

// Each axis is compared on its own, not the distance. The test is strict, so an Epsilon of 0
// matches nothing, not even equal points.
bool QZSamePointF(TQZPointF P1, TQZPointF P2, float Epsilon) {
  return std::fabs(CheckFloat(P1.X - P2.X)) < Epsilon && std::fabs(CheckFloat(P1.Y - P2.Y)) < Epsilon;
}

bool QZSamePointDir(TQZPointDir P1, TQZPointDir P2) { return QZSamePoint(P1.Loc, P2.Loc) && P1.Dir == P2.Dir; }

TQZRect QZRect(int16_t aLeft, int16_t aTop, int16_t aRight, int16_t aBottom) {
  return {aLeft, aTop, aRight, aBottom};
}

// The point (2.5, 4) gives Left 2, Right 3, Top 3 and Bottom 5.
TQZRect QZRect(TQZPointF aPoint) {
  TQZRect r;
  CellBounds(aPoint.X, r.Left, r.Right);
  CellBounds(aPoint.Y, r.Top, r.Bottom);
  return r;
}

// A positive aInset moves all four edges outwards, a negative one inwards. Growing (1, 1, 4, 4) by
// 2 gives (0, 0, 6, 6), as the left and top edges stop at 0. The inset is widened before the
// negation, which could overflow in 32 bits.
TQZRect QZRectGrow(TQZRect aRect, int32_t aInset) {
  return {Grow(aRect.Left, -int64_t(aInset)), Grow(aRect.Top, -int64_t(aInset)), Grow(aRect.Right, aInset),
          Grow(aRect.Bottom, aInset)};
}

// All four edges count as inside, so Left 2 and Right 4 cover three columns.
bool QZInRect(TQZPoint aPoint, TQZRect aRect) {
  return aRect.Left <= aPoint.X && aPoint.X <= aRect.Right && aRect.Top <= aPoint.Y && aPoint.Y <= aRect.Bottom;
}

bool QZInRect(TQZPointF aPoint, TQZRect aRect) {
  return aRect.Left <= aPoint.X && aPoint.X <= aRect.Right && aRect.Top <= aPoint.Y && aPoint.Y <= aRect.Bottom;
}

TQZDirection QZGetDirection(int32_t X, int32_t Y) {
  // Widened, so that the magnitude of -2^31 is not itself negative.
  const long double scale = static_cast<long double>(std::max(std::llabs(X), std::llabs(Y)));
  const int64_t A = Round(FloatDivide<long double>(X, scale));
  const int64_t B = Round(FloatDivide<long double>(Y, scale));
  // The signs are flipped, so the result points from (X, Y) back to the origin: (3, -4) lies to
  // the north-east and gives dir_SW.
  return DirectionOf(-A, -B);
}

// A diagonal results only when the smaller difference is more than about half the larger. From
// (10, 10) to (14, 5) the scaled vector is (0.8, -1), which rounds to NE; to (12, 5) it is (0.4,
// -1), which gives N.
TQZDirection QZGetDirection(TQZPoint FromPos, TQZPoint ToPos) {
  const int32_t dX = int32_t(ToPos.X) - FromPos.X;
  const int32_t dY = int32_t(ToPos.Y) - FromPos.Y;
  const long double scale = std::max(std::abs(dX), std::abs(dY));
  return DirectionOf(Round(FloatDivide<long double>(dX, scale)), Round(FloatDivide<long double>(dY, scale)));
}

TQZDirection QZGetDirection(TQZPointF FromPos, TQZPointF ToPos) {
  const float dX = CheckFloat(ToPos.X - FromPos.X);
  const float dY = CheckFloat(ToPos.Y - FromPos.Y);
  const float scale = std::max(std::fabs(dX), std::fabs(dY));
  return DirectionOf(Round(FloatDivide(dX, scale)), Round(FloatDivide(dY, scale)));
}

// Measures how far Dir1 is from the opposite of Dir2, in eighths of a turn: 0 when the two are
// opposed, 4 when they are equal. For NW and SE, T is 0 and D is 8, which the last line folds to
// 0; without the fold, the wrap between 8 and 1 would count as a long way round.
uint8_t GetDirModifier(TQZDirection Dir1, TQZDirection Dir2) {
  const int T = (DirIndex(Dir2) + 4) % 8;
  const int D = std::abs(DirIndex(Dir1) - T);
  return static_cast<uint8_t>(D <= 4 ? D : 8 - D);
}

// X and Y are a tile's offset from a vertex, and the result is the corner at which that tile has
// the vertex. The tile at (-1, -1), up and to the left, has it at SE; the tile at (0, 0) has it at
// NW.
TQZDirection QZGetVertexDir(int32_t X, int32_t Y) {
  static constexpr TQZDirection vertexDir[2][2] = {{TQZDirection::dir_SE, TQZDirection::dir_NE},
                                                   {TQZDirection::dir_SW, TQZDirection::dir_NW}};
  if (X < -1 || X > 0 || Y < -1 || Y > 0) throw ERangeError();
  return vertexDir[X + 1][Y + 1];
}

TQZPoint QZGetVertexTile(TQZPoint P, TQZDirection Dir) { return Offset(P, DirVertexTile[DirIndex(Dir)]); }

TQZPointF QZGetVertex(TQZDirection Dir) { return DirUnitVector[DirIndex(Dir)]; }

TQZPointDir QZGetPointInDir(TQZPoint aPoint, TQZDirection aDir) {
  return {Offset(aPoint, DirNeighbour[DirIndex(aDir)]), aDir};
}

// Turns one step clockwise, from NW on to N; dir_NA also gives N.
TQZDirection QZNextDirection(TQZDirection aDir) {
  const int i = DirIndex(aDir);
  return i == 0 || i == 8 ? TQZDirection::dir_N : static_cast<TQZDirection>(i + 1);
}

// Turns one step anticlockwise; N and dir_NA both give NW.
TQZDirection QZPrevDirection(TQZDirection aDir) {
  const int i = DirIndex(aDir);
  return i <= 1 ? TQZDirection::dir_NW : static_cast<TQZDirection>(i - 1);
}

// For two diagonally adjacent tiles this is the corner they share: (4, 7) and (5, 6) meet at
// vertex (5, 7).
TQZPoint QZGetDiagVertex(TQZPoint P1, TQZPoint P2) { return {std::max(P1.X, P2.X), std::max(P1.Y, P2.Y)}; }

// Adjacency is not tested: any two points that differ on both axes count as diagonal.
bool QZStepIsDiag(TQZPoint P1, TQZPoint P2) { return P1.X != P2.X && P1.Y != P2.Y; }

float GetLength(TQZPoint A, TQZPoint B) {
  // 64 bits are needed because two squared differences of up to 65535 add up to more than 32 bits
  // hold.
  const int64_t dX = int64_t(A.X) - B.X;
  const int64_t dY = int64_t(A.Y) - B.Y;
  return static_cast<float>(std::sqrt(static_cast<long double>(dX * dX + dY * dY)));
}

float GetLength(TQZPointF A, TQZPointF B) {
  const float dX = A.X - B.X;
  const float dY = A.Y - B.Y;
  return CheckFloat(std::sqrt(dX * dX + dY * dY));
}

// Approximates the length of a path of straight and diagonal steps, a diagonal one costing 1.41.
// Differences of 3 and 4 give 4 + 0.41 * 3 = 5.23, where GetLength gives 5.
float QZLength(TQZPoint A, TQZPoint B) {
  const int32_t dX = std::abs(int32_t(A.X) - B.X);
  const int32_t dY = std::abs(int32_t(A.Y) - B.Y);
  return static_cast<float>(std::max(dX, dY) + 0.41L * std::min(dX, dY));
}

// MixValue is the share of A: 1 gives A, 0 gives B, and 0.25 between 8 and 4 gives 5. It is not
// clamped, so values outside 0 to 1 go beyond the two points.
TQZPointF Mix(TQZPointF A, TQZPointF B, float MixValue) {
  return {CheckFloat(A.X * MixValue + B.X * (1 - MixValue)), CheckFloat(A.Y * MixValue + B.Y * (1 - MixValue))};
}

void QZSwapPoints(TQZPoint& A, TQZPoint& B) { std::swap(A, B); }

std::string TypeToString(TQZPoint T) {
  // Appended piece by piece: concatenating onto a literal trips a false -Wrestrict in g++ 12.
  std::string text = "(";
  text += std::to_string(T.X);
  text += ';';
  text += std::to_string(T.Y);
  text += ')';
  return text;
}

std::string TypeToString(TQZDirection T) { return DirectionText[DirIndex(T)]; }
