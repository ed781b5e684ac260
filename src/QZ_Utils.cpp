#include "QZ_Utils.h"

#include <cmath>

uint32_t TickCountOf(TDateTime aNow) {
  // Four double-precision multiplications in this order, then truncation: readers compare
  // against readings taken the same way, and some come out one below the exact count
  // (997 ms after midnight reads 996 more than midnight).
  double t = aNow;
  t = t * 24;
  t = t * 60;
  t = t * 60;
  t = t * 1000;
  return static_cast<uint32_t>(static_cast<int64_t>(std::trunc(t)));
}

uint32_t FakeGetTickCount() { return TickCountOf(NowLocal()); }
