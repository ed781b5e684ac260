// The run-time's integer reading: an optional sign, then decimal digits; a leading "$", "x",
// "X", "0x" or "0X" selects hexadecimal, "%" binary and "&" octal.
#pragma once

#include <cstdint>
#include <string>

bool TryStrToInt(const std::string& aText, int32_t& aValue);
bool TryStrToInt64(const std::string& aText, int64_t& aValue);
// Raises EConvertError with "\"<text>\" is an invalid integer".
int32_t StrToInt(const std::string& aText);

// The run-time's reading of a real: an optional sign, digits with an optional "." and
// fraction (at least one digit in all), an optional exponent "e" or "E" with optional sign.
// False for anything else, "," and blanks included. A magnitude beyond the double range
// raises EOverflow.
bool TryStrToFloat(const std::string& aText, double& aValue);
