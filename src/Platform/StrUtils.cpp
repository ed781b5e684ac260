/*
 * Trims blanks off both ends of a text and compares two texts byte by byte, folding only ASCII
 * letters.
 */
#include "Platform/StrUtils.h"

namespace {
// Without the cast, bytes above 127 would be negative where char is signed and count as blanks.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }
}  // namespace

bool SameTextAscii(std::string_view A, std::string_view B) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (lower(A[i]) != lower(B[i])) return false;
  return true;
}

std::string Trim(const std::string& S) {
  size_t first = 0;
  size_t last = S.size();
  while (first < last && IsBlank(S[first])) ++first;
  while (last > first && IsBlank(S[last - 1])) --last;
  return S.substr(first, last - first);
}
