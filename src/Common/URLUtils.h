// Percent-encoding of query values and splitting of addresses into their parts. Strings are
// byte strings; positions are 1-based.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

using TCharSet = std::bitset<256>;

// The characters a scheme may hold: "+", "-", ".", digits and lower-case letters.
extern const TCharSet URIProtocolSchemeAllowedChars;

// Digits and ASCII letters stay; every other byte becomes "%" and two upper-case hex digits.
std::string URLEncode(const std::string& S);

// Position of the Count-th occurrence of S in T (overlapping occurrences count). A positive
// Count that has no occurrence gives the length of T plus the number of occurrences missing;
// a negative Count counts from the end and gives 0 when there are too few; 0 gives 0.
int32_t PosN(const std::string& S, const std::string& T, int32_t Count);

// Splits URL into its parts; Path is read first as the base that "./" and "../" addresses
// resolve against. Outputs the address does not supply come back empty. Nothing is decoded.
void ParseURL(const std::string& URL, std::string& Proto, std::string& User, std::string& Pass,
              std::string& Host, std::string& Port, std::string& Path);
