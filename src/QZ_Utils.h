// Small general routines of the shared code base.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Format.h"
#include "QZ_Points.h"

// The millisecond clock: local wall-clock milliseconds since 1899-12-30, modulo 2^32. It jumps
// with the wall clock and wraps about every 49.7 days; compare readings through their
// difference widened to signed 64-bit.
uint32_t FakeGetTickCount();
// The reading that FakeGetTickCount gives at the local date-time aNow.
uint32_t TickCountOf(TDateTime aNow);

class TStringList;

// sqrt(A * A + B * B) in single precision.
float GetLength(float A, float B);

void QZSwapInt(uint8_t& A, uint8_t& B);
void QZSwapInt(int8_t& A, int8_t& B);
void QZSwapInt(int16_t& A, int16_t& B);
void QZSwapInt(uint16_t& A, uint16_t& B);
void QZSwapInt(int32_t& A, int32_t& B);
void QZSwapInt(uint32_t& A, uint32_t& B);

// The compass sector of the vector (-X, -Y) for a cursor offset (X, Y) from a centre, Y growing
// downwards; dir_NA within DIRCURSORNARADIUS of the centre.
TQZDirection QZGetCursorDirection(int32_t X, int32_t Y);

// The place of member aI (from 1) of a group standing in rows of aUnitPerRow behind its leader
// at the origin and facing aDir, moved inside the map's border when it falls off the map.
TQZPoint GetPositionInGroup2(int32_t OriginX, int32_t OriginY, TQZDirection aDir, int32_t aI, int32_t aUnitPerRow,
                             int32_t MapX, int32_t MapY, bool& aTargetCanBeReached);

// The aIndex-th tile of a square spiral around aOrigin: index 0 is the origin, each ring starts
// straight north of it and runs clockwise. Coordinates may be negative.
TQZPointI GetPositionFromIndex(TQZPoint aOrigin, uint8_t aIndex);

// ExeDir + "MapsMP" or "Maps" + "\" + name + "\" + name + "." + extension.
std::string MapNameToPath(const std::string& aMapName, const std::string& aExtension, bool aIsMultiplayer);
// Every backslash replaced by a slash.
std::string FixDelim(const std::string& aString);

uint32_t GetPingColor(uint16_t aPing);

// Hue, saturation and lightness in 0..1 from red, green and blue in 0..255.
void ConvertRGB2HSB(int32_t aR, int32_t aG, int32_t aB, float& oH, float& oS, float& oB);
// Red, green and blue from hue, saturation and lightness, each clamped to 0..1 first.
void ConvertHSB2RGB(float aHue, float aSat, float aBri, uint8_t& R, uint8_t& G, uint8_t& B);
// A readable text colour for a player colour: saturation at most 0.93, lightness raised by 0.1
// and at least 0.2; the alpha byte is kept.
uint32_t FlagColorToTextColor(uint32_t aColor);

// Fills SL with the pieces of Value between the occurrences of Delimiter, empty pieces
// included. An empty Delimiter gives Value as the one piece.
void ParseDelimited(TStringList& SL, const std::string& Value, const std::string& Delimiter);

// The seeded generator: the minimal standard generator of Park and Miller (16807, 2^31 - 1)
// stepped with Schrage's method, so that one seed gives one sequence on every machine. With
// CUSTOM_RANDOM off the routines use the run-time's Mersenne Twister instead.
//
// The generator's whole state; 0 (the start value) is no valid state, 1..2147483646 are.
extern int32_t FVeskSeed;
void SetVeskSeed(int32_t aSeed);
int32_t GetVeskSeed();
// One step; the state over 2^31 - 1, in (0, 1).
long double VeskRandom();
// One step; 0..aMax - 1 for aMax >= 1.
int32_t VeskRandom(int32_t aMax);
// One step; -R..R.
int32_t VeskRandomS(int32_t Range_Both_Directions);
// One step; -R..R in steps of 0.0001.
float VeskRandomS(float Range_Both_Directions);
