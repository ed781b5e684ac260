// Small text helpers of the run-time.
#pragma once

#include <string>
#include <string_view>

// Removes the characters with codes 0 to 32 (blanks and control characters) at both ends.
std::string Trim(const std::string& S);
// Whether the two texts are equal when the letters A to Z count as a to z.
bool SameTextAscii(std::string_view A, std::string_view B);
