// Matches texts whose digits vary (times, addresses) against a shape: "#" stands for one
// decimal digit, "%" for one upper-case hexadecimal digit, every other character for itself.
#pragma once

#include <string>

inline bool HasShape(const std::string& aText, const std::string& aShape) {
  if (aText.size() != aShape.size()) return false;
  for (size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    const bool digit = c >= '0' && c <= '9';
    switch (aShape[i]) {
      case '#':
        if (!digit) return false;
        break;
      case '%':
        if (!digit && !(c >= 'A' && c <= 'F')) return false;
        break;
      default:
        if (c != aShape[i]) return false;
    }
  }
  return true;
}

// "yyyy-mm-dd hh-nn-ss ", the console's date-time prefix.
inline const std::string CONSOLE_PREFIX_SHAPE = "####-##-## ##-##-## ";
// "  $" and 16 hexadecimal digits, the start of every address line.
inline const std::string ADDRESS_SHAPE = "  $%%%%%%%%%%%%%%%%";
