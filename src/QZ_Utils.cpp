#include "QZ_Utils.h"

#include <cmath>

#include "Platform/Format.h"

uint32_t FakeGetTickCount() {
  // The double-precision steps are kept as they are: readers compare against values taken
  // the same way, and some readings come out one below the exact count.
  double t = NowLocal();
  t = t * 24;
  t = t * 60;
  t = t * 60;
  t = t * 1000;
  return static_cast<uint32_t>(static_cast<int64_t>(std::trunc(t)));
}
