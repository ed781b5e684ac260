// Small text helpers of the run-time.
#pragma once

#include <string>

// Removes the characters with codes 0 to 32 (blanks and control characters) at both ends.
std::string Trim(const std::string& S);
