// Floating-point operations with the run-time's failures. Hardware traps stay off: the checks
// are explicit, so an impossible operation raises instead of yielding a NaN or an infinity.
#pragma once

#include <cstdint>

// To the nearest integer, ties to even (2.5 gives 2, 3.5 gives 4). A value that is not a
// number or lies outside the signed 64-bit range raises EInvalidOp.
int64_t Round(long double aValue);
// Toward zero, with the failures of Round.
int64_t Trunc(long double aValue);

// a / b: 0 / 0 (or a NaN operand) raises EInvalidOp, any other division by 0 EZeroDivide.
template <class T>
T FloatDivide(T a, T b);

// Raises EOverflow when a result that came from finite operands is infinite, EInvalidOp when it
// is not a number; returns the value otherwise.
template <class T>
T CheckFloat(T aValue);

extern template float FloatDivide<float>(float, float);
extern template long double FloatDivide<long double>(long double, long double);
extern template float CheckFloat<float>(float);
extern template long double CheckFloat<long double>(long double);
