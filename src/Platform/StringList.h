// A list of byte strings in the manner of the class library's string list: items kept in
// order, an update counter for callers that batch their changes, and loading of a text file
// whose lines end in LF, CR LF or a lone CR.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TStringList {
 public:
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // Range-checked read; an index outside 0..Count-1 raises ERangeError.
  const std::string& operator[](int32_t aIndex) const;
  int32_t Add(const std::string& S);
  void Clear() { FItems.clear(); }

  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate() {
    if (FUpdateCount > 0) --FUpdateCount;
  }
  int32_t UpdateCount() const { return FUpdateCount; }

  // Replaces the items by the lines of the text (see SplitLines).
  void SetText(const std::string& aText);
  // Replaces the items by the lines of the file, its bytes taken unchanged. A file that cannot
  // be opened raises EFOpenError "Unable to open file "<path>""; a failed read, EInOutError.
  void LoadFromFile(const std::string& aFileName);

 private:
  std::vector<std::string> FItems;
  int32_t FUpdateCount = 0;
};

// Splits at LF, CR LF or a lone CR. A last line without a line end is a line; a line end at
// the very end of the text starts no further line, so an empty text has no lines.
std::vector<std::string> SplitLines(const std::string& aText);

// The whole content of a file as bytes, with the failures of LoadFromFile.
std::string ReadFileBytes(const std::string& aFileName);
