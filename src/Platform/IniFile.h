// The in-memory INI document of the class library: the whole file is read at construction,
// looked up and changed in memory, and written back in one pass by UpdateFile.
//
// Reading: lines split at LF, CR or CR LF and trimmed; "[name]" opens a section (the name is
// taken unchanged); ";" starts a comment; other lines split at their first "=" into a trimmed
// name and value, or become a nameless entry when they hold no "=". A comment before the first
// section opens a comment block that keeps the lines after it up to the first section; without
// one such lines are dropped. Names match without regard to ASCII case, the first occurrence
// wins, and empty names or names beginning with ";" never match.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TMemIniFile {
 public:
  // Reads aFileName when it exists; a missing file gives an empty document. A file that
  // exists but cannot be read raises EFOpenError "Unable to open file "<path>"".
  explicit TMemIniFile(const std::string& aFileName);

  const std::string& FileName() const { return FFileName; }

  // Replaces the document by the parsed text.
  void SetText(const std::string& aText);
  // The document as UpdateFile writes it: every line ends with LF, one empty line after each
  // section but the last and but a leading comment block.
  std::string GetText() const;

  bool SectionExists(const std::string& aSection) const;
  bool ValueExists(const std::string& aSection, const std::string& aIdent) const;

  // The value as written, also when empty; aDefault when the key is missing.
  std::string ReadString(const std::string& aSection, const std::string& aIdent,
                         const std::string& aDefault) const;
  // The run-time's integer reading (sign, decimal, "$"/"x"/"0x" hexadecimal, "%" binary,
  // "&" octal); aDefault when the key is missing, empty or not such a number.
  int32_t ReadInteger(const std::string& aSection, const std::string& aIdent, int32_t aDefault) const;
  // True exactly when the value begins with "1"; aDefault when it is missing or empty.
  bool ReadBool(const std::string& aSection, const std::string& aIdent, bool aDefault) const;
  // A decimal number with "." and an optional exponent; aDefault when the key is missing,
  // empty, holds a "," or is no such number. A value beyond the double range raises EOverflow.
  double ReadFloat(const std::string& aSection, const std::string& aIdent, double aDefault) const;

  // Changes the first matching key in place, or appends it after the last entry of the first
  // matching section, or appends a new section at the end of the document.
  void WriteString(const std::string& aSection, const std::string& aIdent, const std::string& aValue);
  void WriteInteger(const std::string& aSection, const std::string& aIdent, int32_t aValue);
  void WriteBool(const std::string& aSection, const std::string& aIdent, bool aValue);
  // General number format, at most 15 significant digits.
  void WriteFloat(const std::string& aSection, const std::string& aIdent, double aValue);
  // Removes the first matching key; the section stays, even when left empty.
  void DeleteKey(const std::string& aSection, const std::string& aIdent);

  // Writes the whole document to FileName (created with read and write permission for
  // everyone less the umask; its folder must exist). A file that cannot be created or opened
  // for writing raises EFCreateError "Unable to create file "<path>"" and is left as it was.
  void UpdateFile() const;

 private:
  struct TEntry {
    std::string Ident;  // empty for a nameless line; the whole line for a comment
    std::string Value;
  };
  struct TSection {
    std::string Name;  // a leading comment block carries its first comment line here
    std::vector<TEntry> Entries;
    // Told apart by this flag, not by the name: "[;x]" is a section whose name begins with ";".
    bool CommentBlock = false;
  };

  const TSection* FindSection(const std::string& aSection) const;
  TSection* FindSection(const std::string& aSection);
  const TEntry* FindEntry(const std::string& aSection, const std::string& aIdent) const;

  std::string FFileName;
  std::vector<TSection> FSections;
};
