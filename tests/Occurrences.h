// How often a text occurs in another, overlapping occurrences included.
#pragma once

#include <string>

inline int Occurrences(const std::string& aText, const std::string& aPart) {
  int n = 0;
  for (size_t p = aText.find(aPart); p != std::string::npos; p = aText.find(aPart, p + 1)) ++n;
  return n;
}
