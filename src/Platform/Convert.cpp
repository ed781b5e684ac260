#include "Platform/Convert.h"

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
