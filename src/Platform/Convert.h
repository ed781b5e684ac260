// The run-time's integer reading: an optional sign, then decimal digits; a leading "$", "x",
// "X", "0x" or "0X" selects hexadecimal, "%" binary and "&" octal.
#pragma once

#include <cstdint>
#include <string>

bool TryStrToInt(const std::string& aText, int32_t& aValue);
bool TryStrToInt64(const std::string& aText, int64_t& aValue);
// Raises EConvertError with "\"<text>\" is an invalid integer".
int32_t StrToInt(const std::string& aText);
