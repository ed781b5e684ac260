#include "Platform/RealMath.h"

#include <cmath>

#include "Platform/Exceptions.h"

namespace {
// 2^63: the first value beyond the signed 64-bit range, exact in long double.
constexpr long double TWO_POW_63 = 9223372036854775808.0L;

int64_t ToInt64(long double aWhole) {
  if (!(aWhole >= -TWO_POW_63 && aWhole < TWO_POW_63)) throw EInvalidOp();
  return static_cast<int64_t>(aWhole);
}
}  // namespace

// nearbyint follows the current rounding mode, which this process never changes from the
// default round-to-nearest-even.
int64_t Round(long double aValue) { return ToInt64(std::nearbyint(aValue)); }

int64_t Trunc(long double aValue) { return ToInt64(std::trunc(aValue)); }

template <class T>
T FloatDivide(T a, T b) {
  if (std::isnan(a) || std::isnan(b)) throw EInvalidOp();
  if (b == 0) {
    if (a == 0) throw EInvalidOp();
    throw EZeroDivide();
  }
  if (std::isinf(a) && std::isinf(b)) throw EInvalidOp();
  return CheckFloat(a / b);
}

template <class T>
T CheckFloat(T aValue) {
  if (std::isnan(aValue)) throw EInvalidOp();
  if (std::isinf(aValue)) throw EOverflow();
  return aValue;
}

template float FloatDivide<float>(float, float);
template long double FloatDivide<long double>(long double, long double);
template float CheckFloat<float>(float);
template long double CheckFloat<long double>(long double);
