// Value types of the game map: tile locations, vertices, rectangles and the eight compass
// directions. X grows eastwards and Y southwards, so north is Y - 1; vertex (X, Y) is the
// north-west corner of tile (X, Y).
#pragma once

#include <cstdint>
#include <string>

enum class TQZDirection : uint8_t { dir_NA, dir_N, dir_NE, dir_E, dir_SE, dir_S, dir_SW, dir_W, dir_NW };

struct TQZPoint {
  uint16_t X, Y;
  friend bool operator==(TQZPoint, TQZPoint) = default;
};

static_assert(sizeof(TQZPoint) == 4);

struct TQZPointI {
  int32_t X, Y;
};

struct TQZPointF {
  float X, Y;
};
static_assert(sizeof(TQZPointF) == 8);

// Five bytes without a gap: arrays of it hold 5 bytes per element.
struct __attribute__((packed)) TQZPointDir {
  TQZPoint Loc;
  TQZDirection Dir;
};
static_assert(sizeof(TQZPointDir) == 5);

// Inclusive bounds.
struct TQZRect {
  int16_t Left, Top, Right, Bottom;
  friend bool operator==(TQZRect, TQZRect) = default;
};

// Per-direction tables, indexed by the direction's value.
extern const char* const DirectionText[9];
extern const TQZPointI DirNeighbour[9];
extern const TQZPointF DirUnitVector[9];
extern const TQZPointI DirVertexTile[9];

// The direction's value as a table index; a value above 8 raises ERangeError.
int DirIndex(TQZDirection aDir);

TQZPoint QZPoint(uint16_t X, uint16_t Y);
// Both coordinates must be at least 0 (an assertion), then fit 16 bits (a range error).
TQZPoint QZPoint(TQZPointI P);
TQZPointF QZPointF(TQZPoint P);
TQZPointF QZPointF(float X, float Y);
TQZPointDir QZPointDir(uint16_t X, uint16_t Y, TQZDirection Dir);
TQZPointDir QZPointDir(TQZPoint P, TQZDirection Dir);

TQZPoint QZPointX1Y1(TQZPoint P);
TQZPoint QZPointBelow(TQZPoint P);
TQZPoint QZPointRound(TQZPointF P);

bool QZSamePoint(TQZPoint P1, TQZPoint P2);
bool QZSamePointF(TQZPointF P1, TQZPointF P2);
bool QZSamePointF(TQZPointF P1, TQZPointF P2, float Epsilon);
bool QZSamePointDir(TQZPointDir P1, TQZPointDir P2);

TQZRect QZRect(int16_t aLeft, int16_t aTop, int16_t aRight, int16_t aBottom);
// The tile cell around the position; a whole coordinate spans the two cells meeting there.
TQZRect QZRect(TQZPointF aPoint);
// Grown by aInset on all sides, every bound floored at 0.
TQZRect QZRectGrow(TQZRect aRect, int32_t aInset);
bool QZInRect(TQZPoint aPoint, TQZRect aRect);
bool QZInRect(TQZPointF aPoint, TQZRect aRect);

// The three forms have no answer for the zero vector: it raises EInvalidOp.
// The direction of the vector (-X, -Y).
TQZDirection QZGetDirection(int32_t X, int32_t Y);
TQZDirection QZGetDirection(TQZPoint FromPos, TQZPoint ToPos);
TQZDirection QZGetDirection(TQZPointF FromPos, TQZPointF ToPos);
// 45-degree steps between Dir1 and the direction opposite Dir2: 0 opposite, 4 equal.
uint8_t GetDirModifier(TQZDirection Dir1, TQZDirection Dir2);
TQZDirection QZGetVertexDir(int32_t X, int32_t Y);
TQZPoint QZGetVertexTile(TQZPoint P, TQZDirection Dir);
TQZPointF QZGetVertex(TQZDirection Dir);
TQZPointDir QZGetPointInDir(TQZPoint aPoint, TQZDirection aDir);
TQZDirection QZNextDirection(TQZDirection aDir);
TQZDirection QZPrevDirection(TQZDirection aDir);
TQZPoint QZGetDiagVertex(TQZPoint P1, TQZPoint P2);
bool QZStepIsDiag(TQZPoint P1, TQZPoint P2);

float GetLength(TQZPoint A, TQZPoint B);
float GetLength(TQZPointF A, TQZPointF B);
// max + 0.41 * min of the coordinate distances: a diagonal step costs 1.41.
float QZLength(TQZPoint A, TQZPoint B);
TQZPointF Mix(TQZPointF A, TQZPointF B, float MixValue);
void QZSwapPoints(TQZPoint& A, TQZPoint& B);

std::string TypeToString(TQZPoint T);
std::string TypeToString(TQZDirection T);
