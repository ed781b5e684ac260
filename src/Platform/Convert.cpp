/*
 * Turns text into numbers by checking the whole string character by character, so a blank or a
 * trailing letter fails the reading instead of being skipped. Integers have a single parser,
 * TryStrToInt64, whose result TryStrToInt narrows and StrToInt turns into a value or an exception.
 * Reals are only checked for syntax here, and strtod computes the value. When a reading fails, the
 * output argument keeps its former value.
 */
#include "Platform/Convert.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "Platform/Exceptions.h"

bool TryStrToInt64(const std::string& aText, int64_t& aValue) {
  size_t i = 0;
  bool negative = false;
  if (i < aText.size() && (aText[i] == '+' || aText[i] == '-')) negative = aText[i++] == '-';
  unsigned base = 10;
  if (i < aText.size()) {
    char c = aText[i];
    if (c == '$' || c == 'x' || c == 'X') {
      base = 16;
      ++i;
    } else if (c == '0' && i + 1 < aText.size() && (aText[i + 1] == 'x' || aText[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else if (c == '%') {
      base = 2;
      ++i;
    } else if (c == '&') {
      base = 8;
      ++i;
    }
  }
  // Rejects empty text, a lone sign and a bare prefix such as "$" or "0x".
  if (i >= aText.size()) return false;
  // Accumulate as unsigned magnitude so that the most negative value is representable.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (; i < aText.size(); ++i) {
    char c = aText[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
    else return false;
    if (digit >= base) return false;
    // Tested before multiplying, so magnitude cannot wrap. At the last digit of
    // "-9223372036854775808" the bound is (9223372036854775808 - 8) / 10 = 922337203685477580,
    // equal to magnitude, and passes; without the sign it is one lower and fails.
    if (magnitude > (limit - digit) / base) return false;
    magnitude = magnitude * base + digit;
  }
  aValue = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool TryStrToInt(const std::string& aText, int32_t& aValue) {
  int64_t v;
  if (!TryStrToInt64(aText, v) || !std::in_range<int32_t>(v)) return false;
  aValue = static_cast<int32_t>(v);
  return true;
}

int32_t StrToInt(const std::string& aText) {
  int32_t v;
  if (!TryStrToInt(aText, v)) throw EConvertError("\"" + aText + "\" is an invalid integer");
  return v;
}

bool TryStrToFloat(const std::string& aText, double& aValue) {
  size_t i = 0;
  const size_t n = aText.size();
  auto isDigit = [&](size_t k) { return k < n && aText[k] >= '0' && aText[k] <= '9'; };
  if (i < n && (aText[i] == '+' || aText[i] == '-')) ++i;
  size_t digits = 0;
  while (isDigit(i)) ++i, ++digits;
  if (i < n && aText[i] == '.') {
    ++i;
    while (isDigit(i)) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (aText[i] == 'e' || aText[i] == 'E')) {
    ++i;
    if (i < n && (aText[i] == '+' || aText[i] == '-')) ++i;
    if (!isDigit(i)) return false;
    while (isDigit(i)) ++i;
  }
  if (i != n) return false;
  // The text is now plain C syntax; the process never changes its numeric locale, so strtod
  // reads "." as the decimal point.
  errno = 0;
  const double v = std::strtod(aText.c_str(), nullptr);
  // ERANGE is also set for results too small for a double; those are kept as strtod returns them.
  if (errno == ERANGE && std::isinf(v)) throw EOverflow();
  aValue = v;
  return true;
}
