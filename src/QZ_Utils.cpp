/*
 * Helpers for time readings, directions, unit placement, colours, text and random numbers. Apart
 * from the random generator they keep no state between calls. The generator is one shared
 * sequence: SetVeskSeed has to supply a valid seed before the first VeskRandom while CUSTOM_RANDOM
 * is on, since the initial 0 is rejected, and each draw moves the sequence on, so repeatable
 * results need the same draws in the same order. The ranged forms all draw through the basic
 * generator.
 */
#include "QZ_Utils.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <utility>

#include "Platform/Exceptions.h"
#include "Platform/RealMath.h"
#include "Platform/StringList.h"
#include "QZ_Defaults.h"

uint32_t TickCountOf(TDateTime aNow) {
  // Four double-precision multiplications in this order, then truncation: readers compare
  // against readings taken the same way, and some come out one below the exact count
  // (997 ms after midnight reads 996 more than midnight).
  double t = aNow;
  t = t * 24;
  t = t * 60;
  t = t * 60;
  t = t * 1000;
  // A present-day date gives some 3.9e12 milliseconds, far beyond 32 bits. Going through int64_t
  // makes the count wrap modulo 2^32, where a direct conversion would be undefined; unsigned
  // differences between readings survive the wrap.
  return static_cast<uint32_t>(static_cast<int64_t>(std::trunc(t)));
}

uint32_t FakeGetTickCount() { return TickCountOf(NowLocal()); }

// The squares are single precision and can overflow to infinity although the length itself would
// fit, for example with A at 2e19; CheckFloat receives that result.
float GetLength(float A, float B) { return CheckFloat(std::sqrt(A * A + B * B)); }

void QZSwapInt(uint8_t& A, uint8_t& B) { std::swap(A, B); }
void QZSwapInt(int8_t& A, int8_t& B) { std::swap(A, B); }
void QZSwapInt(int16_t& A, int16_t& B) { std::swap(A, B); }
void QZSwapInt(uint16_t& A, uint16_t& B) { std::swap(A, B); }
void QZSwapInt(int32_t& A, int32_t& B) { std::swap(A, B); }
void QZSwapInt(uint32_t& A, uint32_t& B) { std::swap(A, B); }

TQZDirection QZGetCursorDirection(int32_t X, int32_t Y) {
  const float dist = GetLength(static_cast<float>(X), static_cast<float>(Y));
  // Besides the dead zone around the centre, this keeps a zero distance out of the divisions
  // below.
  if (dist <= DIRCURSORNARADIUS) return TQZDirection::dir_NA;
  const float qy = static_cast<float>(Y) / dist;
  const float qx = static_cast<float>(X) / dist;
  const float ang = static_cast<float>(std::atan2(static_cast<long double>(qy), static_cast<long double>(qx)) /
                                       std::numbers::pi_v<long double> * 180);
  // Both additions in single precision, in this order, before rounding ties to even.
  const float shifted = (ang + 270.0f) + 22.5f;
  // The sum lies between 112.5 and 472.5, so the remainder is never negative. The result faces
  // against the vector: (0, -1) has angle -90, gives 202.5, rounds to 202, and 202 / 45 + 1 is 5,
  // dir_S.
  const int64_t K = Round(shifted);
  return static_cast<TQZDirection>((K % 360) / 45 + 1);
}

namespace {
// Degrees and length factor of each facing, indexed by the direction.
constexpr uint16_t DirAngle[9] = {0, 0, 45, 90, 135, 180, 225, 270, 315};
// The diagonal factor keeps a turned formation on whole tiles: two places at 45 degrees would be
// 1.41 per axis and round to 1, but with the factor they are 1.99 and round to 2.
constexpr float DirRatio[9] = {0, 1, 1.41f, 1, 1.41f, 1, 1.41f, 1, 1.41f};

uint16_t ClampToMap(int64_t aCoord, int32_t aMapSize) {
  return RangeCheck<uint16_t>(std::min<int64_t>(std::max<int64_t>(aCoord, 1), int64_t(aMapSize) - 1));
}
}  // namespace

TQZPoint GetPositionInGroup2(int32_t OriginX, int32_t OriginY, TQZDirection aDir, int32_t aI, int32_t aUnitPerRow,
                             int32_t MapX, int32_t MapY, bool& aTargetCanBeReached) {
  Assert(aUnitPerRow > 0, "", "QZ_Utils.cpp", 122);
  const int dir = DirIndex(aDir);

  // The leader stands in the middle of the first row; the others fill that row around it from
  // the left, then the rows behind.
  int32_t placeX = 0, placeY = 0;
  // With five per row the leader holds column 0. Units 2 and 3 are shifted down one slot to
  // columns -2 and -1, units 4 and 5 take 1 and 2, and unit 6 opens the next row at -2.
  if (aI != 1) {
    if (aI <= aUnitPerRow / 2 + 1) aI = CheckedSub(aI, 1);
    const int32_t slot = CheckedSub(aI, 1);
    placeX = slot % aUnitPerRow - aUnitPerRow / 2;
    placeY = slot / aUnitPerRow;
  }

  const long double angle = static_cast<long double>(DirAngle[dir]) / 180 * std::numbers::pi_v<long double>;
  const float px = static_cast<float>(placeX) * DirRatio[dir];
  const float py = static_cast<float>(placeY) * DirRatio[dir];
  // Rotates the place clockwise on a map whose Y grows downwards. Facing east, a place one row
  // behind, (0, 1), becomes (-1, 0), which is west of the leader.
  const long double c = std::cos(angle), s = std::sin(angle);
  const int64_t resultX = int64_t(OriginX) + Round(px * c - py * s);
  const int64_t resultY = int64_t(OriginY) + Round(px * s + py * c);

  // Tested before clamping: false tells the caller that the returned tile is the nearest allowed
  // one, not the place in the formation.
  aTargetCanBeReached = 1 <= resultX && resultX <= int64_t(MapX) - 1 && 1 <= resultY && resultY <= int64_t(MapY) - 1;
  return {ClampToMap(resultX, MapX), ClampToMap(resultY, MapY)};
}

TQZPointI GetPositionFromIndex(TQZPoint aOrigin, uint8_t aIndex) {
  // Entries 1 to 10: the first index of each ring, the squares of the odd numbers from entry 2.
  static constexpr uint16_t Rings[11] = {0, 0, 1, 9, 25, 49, 81, 121, 169, 225, 289};
  // This case cannot fall through: ring 1 has span2 0, so the last take would get -1 and move the
  // result one tile west.
  if (aIndex == 0) return {aOrigin.X, aOrigin.Y};

  // The largest index, 255, stops at ring 9 because 289 exceeds it, so the table is not overrun.
  int32_t ring = 1;
  while (Rings[ring + 1] <= aIndex) ++ring;
  const int32_t span = 2 * ring - 2;
  const int32_t span2 = ring - 1;
  int32_t orig = aIndex - Rings[ring];
  auto take = [&orig](int32_t aMost) {
    const int32_t step = std::min(orig, aMost);
    orig -= step;
    return step;
  };
  // Walks the ring clockwise from the middle of its top side: right, down, left, up, then right to
  // just before the start. Index 10 is one step into ring 3 and gives (+1, -2); index 24, its
  // last, gives (-1, -2).
  const int32_t off1 = take(span2);
  const int32_t off2 = take(span);
  const int32_t off3 = take(span);
  const int32_t off4 = take(span);
  const int32_t off5 = take(span2 - 1);
  return {aOrigin.X + off1 - off3 + off5, aOrigin.Y - span2 + off2 - off4};
}

// The parts are joined by backslashes; FixDelim turns them into forward slashes.
std::string MapNameToPath(const std::string& aMapName, const std::string& aExtension, bool aIsMultiplayer) {
  return ExeDir + (aIsMultiplayer ? "MapsMP" : "Maps") + "\\" + aMapName + "\\" + aMapName + "." + aExtension;
}

std::string FixDelim(const std::string& aString) {
  std::string result = aString;
  std::replace(result.begin(), result.end(), '\\', '/');
  return result;
}

uint32_t GetPingColor(uint16_t aPing) {
  if (aPing < 300) return ICGREEN;
  if (aPing < 600) return ICYELLOW;
  if (aPing < 1000) return ICORANGE;
  return ICRED;
}

void ConvertRGB2HSB(int32_t aR, int32_t aG, int32_t aB, float& oH, float& oS, float& oB) {
  const float R = static_cast<float>(aR) / 255, G = static_cast<float>(aG) / 255, B = static_cast<float>(aB) / 255;
  const float vMin = std::min({R, G, B});
  const float vMax = std::max({R, G, B});
  const float vDlt = vMax - vMin;
  // This is the midpoint of the strongest and weakest channel, not the maximum, and ConvertHSB2RGB
  // relies on the same meaning.
  oB = (vMax + vMin) / 2;
  // Grey has no hue and would divide by zero below. The hue given is harmless, since zero
  // saturation cancels it on the way back.
  if (vDlt == 0) {
    oH = 0.5f;
    oS = 0;
    return;
  }
  oS = oB < 0.5f ? vDlt / (vMax + vMin) : vDlt / (2 - vMax - vMin);
  const float RDlt = (R - vMin) / vDlt, GDlt = (G - vMin) / vDlt, BDlt = (B - vMin) / vDlt;
  if (R == vMax)
    oH = (GDlt - BDlt) / 6;
  else if (G == vMax)
    oH = 1.0f / 3 - (RDlt - BDlt) / 6;
  else
    oH = 2.0f / 3 - (GDlt - RDlt) / 6;
  // Hue is a fraction of the circle. Red 255 with blue 255 gives -1/6 and is brought round to 5/6.
  if (oH < 0) oH += 1;
  if (oH > 1) oH -= 1;
}

void ConvertHSB2RGB(float aHue, float aSat, float aBri, uint8_t& R, uint8_t& G, uint8_t& B) {
  const float hue = std::clamp(aHue, 0.0f, 1.0f);
  const float sat = std::clamp(aSat, 0.0f, 1.0f);
  const float bri = std::clamp(aBri, 0.0f, 1.0f);

  float c[3];
  // Each sixth of the circle holds one channel at 1 and one at 0 while the third ramps between
  // them.
  if (hue < 1.0f / 6)
    c[0] = 1, c[1] = hue * 6, c[2] = 0;
  else if (hue < 1.0f / 3)
    c[0] = (1.0f / 3 - hue) * 6, c[1] = 1, c[2] = 0;
  else if (hue < 1.0f / 2)
    c[0] = 0, c[1] = 1, c[2] = (hue - 1.0f / 3) * 6;
  else if (hue < 2.0f / 3)
    c[0] = 0, c[1] = (2.0f / 3 - hue) * 6, c[2] = 1;
  else if (hue < 5.0f / 6)
    c[0] = (hue - 2.0f / 3) * 6, c[1] = 0, c[2] = 1;
  else
    c[0] = 1, c[1] = 0, c[2] = (1 - hue) * 6;

  uint8_t* out[3] = {&R, &G, &B};
  for (int i = 0; i < 3; ++i) {
    // Saturation pulls the pure hue towards 0.5, then brightness moves it towards white or black:
    // 0.5 at brightness 0.75 becomes 0.75. The value stays within 0 to 1, as the range check
    // requires.
    float v = c[i] + (1 - sat) * (0.5f - c[i]);
    if (bri > 0.5f)
      v = v + (bri - 0.5f) * (1 - v) * 2;
    else if (bri < 0.5f)
      v = bri * 2 * v;
    *out[i] = RangeCheck<uint8_t>(Round(v * 255));
  }
}

uint32_t FlagColorToTextColor(uint32_t aColor) {
  float h, s, l;
  ConvertRGB2HSB(aColor & 0xFF, (aColor >> 8) & 0xFF, (aColor >> 16) & 0xFF, h, s, l);
  // Caps strong colours and lifts dark ones: opaque black goes to brightness 0.2 and comes out as
  // 51 in each channel. A sum above 1 is clamped in ConvertHSB2RGB, and the top byte passes
  // through unchanged.
  s = std::min(s, 0.93f);
  l = std::max(l + 0.1f, 0.2f);
  uint8_t R, G, B;
  ConvertHSB2RGB(h, s, l, R, G, B);
  return (aColor & 0xFF000000u) | R | uint32_t(G) << 8 | uint32_t(B) << 16;
}

void ParseDelimited(TStringList& SL, const std::string& Value, const std::string& Delimiter) {
  SL.BeginUpdate();
  try {
    SL.Clear();
    if (Delimiter.empty()) {
      // Searching for nothing would never move on: the whole text is the one piece.
      SL.Add(Value);
    } else {
      size_t start = 0;
      for (;;) {
        // Empty pieces are kept: "a,,b" gives three entries, a trailing delimiter adds an empty
        // last one, and an empty text gives one empty entry.
        const size_t p = Value.find(Delimiter, start);
        if (p == std::string::npos) {
          SL.Add(Value.substr(start));
          break;
        }
        SL.Add(Value.substr(start, p - start));
        start = p + Delimiter.size();
      }
    }
  } catch (...) {
    // BeginUpdate has to be matched on the failing path too, before the exception goes on.
    SL.EndUpdate();
    throw;
  }
  SL.EndUpdate();
}

// Deterministic random generator.

int32_t FVeskSeed = 0;

namespace {
constexpr int32_t RANDOM_A = 16807;
constexpr int32_t RANDOM_M = 2147483647;  // 2^31 - 1
constexpr int32_t RANDOM_Q = RANDOM_M / RANDOM_A;  // 127773
constexpr int32_t RANDOM_R = RANDOM_M % RANDOM_A;  // 2836

// The run-time's generator and its seed, used while CUSTOM_RANDOM is off.
std::mt19937 RunTimeGenerator;
// Remembered separately because the generator cannot return its seed; draws do not change it.
uint32_t RunTimeSeed = 0;

// 0 and RANDOM_M are excluded because the multiplication would map either to 0 and stay there.
bool ValidSeed(int32_t aSeed) { return aSeed >= 1 && aSeed <= RANDOM_M - 1; }

[[noreturn]] void RaiseSeedAssertion(int32_t aSeed, int aLine) {
  RaiseAssertion("VeskSeed initialised incorrectly: " + std::to_string(aSeed), "QZ_Utils.cpp", aLine);
}
}  // namespace

void SetVeskSeed(int32_t aSeed) {
  if (!ValidSeed(aSeed)) RaiseSeedAssertion(aSeed, 370);
  if constexpr (CUSTOM_RANDOM) {
    FVeskSeed = aSeed;
  } else {
    RunTimeSeed = static_cast<uint32_t>(aSeed);
    RunTimeGenerator.seed(RunTimeSeed);
  }
}

int32_t GetVeskSeed() {
  // This is the current position, so setting it again later continues the sequence. In the other
  // mode the result is the last seed set, and setting it again restarts the sequence.
  if constexpr (CUSTOM_RANDOM) return FVeskSeed;
  return RangeCheck<int32_t>(RunTimeSeed);
}

long double VeskRandom() {
  if constexpr (!CUSTOM_RANDOM) return RunTimeGenerator() / 4294967296.0L;
  // The text is built only on failure: this check runs on every step.
  if (!ValidSeed(FVeskSeed)) RaiseSeedAssertion(FVeskSeed, 403);
  // Schrage's method: A * (seed mod Q) and R * (seed div Q) both fit in 32 bits.
  const int32_t hi = FVeskSeed / RANDOM_Q;
  const int32_t lo = FVeskSeed % RANDOM_Q;
  // Seed 127773 gives hi 1 and lo 0, so t is -2836 and the new seed 2147480811, equal to 16807 *
  // 127773. The seed stays within 1 to RANDOM_M - 1, so the result is strictly between 0 and 1.
  const int32_t t = RANDOM_A * lo - RANDOM_R * hi;
  FVeskSeed = t > 0 ? t : t + RANDOM_M;
  return static_cast<long double>(FVeskSeed) / RANDOM_M;
}

int32_t VeskRandom(int32_t aMax) {
  if constexpr (!CUSTOM_RANDOM) {
    // Drawn before aMax is examined, so a call with 0 still advances the sequence.
    const uint64_t draw = RunTimeGenerator();
    return aMax > 0 ? static_cast<int32_t>((draw * static_cast<uint64_t>(aMax)) >> 32) : 0;
  }
  return static_cast<int32_t>(Trunc(VeskRandom() * aMax));
}

int32_t VeskRandomS(int32_t Range_Both_Directions) {
  // A range of 3 needs seven values: 0 to 6 are drawn and shifted to -3 to 3. The 64-bit product
  // lets the check see an overflow.
  const int32_t n = RangeCheck<int32_t>(2 * int64_t(Range_Both_Directions) + 1);
  return CheckedSub(VeskRandom(n), Range_Both_Directions);
}

float VeskRandomS(float Range_Both_Directions) {
  const float scaled = CheckFloat(Range_Both_Directions * 20000.0f);
  // Beyond the 32-bit range the count cannot be formed: the range error, like any overflow of it.
  if (std::fabs(scaled) > 4294967296.0f) throw ERangeError();
  // A range of 1 gives 20001 values, which become -1 to 1 in steps of 0.0001, both ends included.
  const int32_t n = RangeCheck<int32_t>(Round(scaled) + 1);
  return static_cast<float>(static_cast<long double>(VeskRandom(n)) / 10000 - Range_Both_Directions);
}
