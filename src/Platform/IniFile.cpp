#include "Platform/IniFile.h"

#include "Platform/Convert.h"
#include "Platform/Exceptions.h"
#include "Platform/FileUtils.h"
#include "Platform/Format.h"
#include "Platform/StrUtils.h"
#include "Platform/StringList.h"
#include "Platform/TextFile.h"

namespace {
bool IsComment(const std::string& S) { return !S.empty() && S[0] == ';'; }

// Testing the stored name alone is enough: a wanted name that is empty or begins with ";" could
// only equal a stored one that is already refused.
bool SameName(const std::string& aStored, const std::string& aWanted) {
  return !aStored.empty() && !IsComment(aStored) && SameTextAscii(aStored, aWanted);
}
}  // namespace

TMemIniFile::TMemIniFile(const std::string& aFileName) : FFileName(aFileName) {
  if (FileExists(aFileName)) SetText(ReadFileBytes(aFileName));
}

void TMemIniFile::SetText(const std::string& aText) {
  FSections.clear();
  // Points into FSections, whose growth may move the elements, so it is taken anew after each
  // push_back.
  TSection* current = nullptr;
  for (const std::string& raw : SplitLines(aText)) {
    const std::string line = Trim(raw);
    if (line.empty()) continue;
    // Blanks inside the brackets stay: "[ a ]" is named " a ". "[]" opens a section with an empty
    // name, which lookups never match but GetText still writes.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      FSections.push_back({line.substr(1, line.size() - 2), {}});
      current = &FSections.back();
    } else if (IsComment(line)) {
      if (current) {
        current->Entries.push_back({line, ""});
      } else {
        // Reached only while no section is open, so a comment block can only be the first element;
        // later comments become entries.
        FSections.push_back({line, {}, true});
        current = &FSections.back();
      }
    } else if (current) {
      // Only the first "=" splits: "a = b=c" gives the name "a" and the value "b=c".
      const size_t eq = line.find('=');
      if (eq == std::string::npos)
        current->Entries.push_back({"", line});
      else
        current->Entries.push_back({Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))});
    }
    // A key line before any section or comment block has nowhere to go and is dropped.
  }
}

std::string TMemIniFile::GetText() const {
  std::string out;
  for (size_t i = 0; i < FSections.size(); ++i) {
    const TSection& section = FSections[i];
    const bool commentBlock = section.CommentBlock;
    out += commentBlock ? section.Name : "[" + section.Name + "]";
    out += '\n';
    for (const TEntry& entry : section.Entries) {
      // A nameless entry "foo" is written as "=foo", which SetText reads back as the same nameless
      // entry.
      out += IsComment(entry.Ident) ? entry.Ident : entry.Ident + "=" + entry.Value;
      out += '\n';
    }
    // SetText skips empty lines, so these separators do not pile up over repeated loads and saves.
    if (i + 1 < FSections.size() && !commentBlock) out += '\n';
  }
  return out;
}

const TMemIniFile::TSection* TMemIniFile::FindSection(const std::string& aSection) const {
  for (const TSection& section : FSections)
    if (SameName(section.Name, aSection)) return &section;
  return nullptr;
}

TMemIniFile::TSection* TMemIniFile::FindSection(const std::string& aSection) {
  // The cast to const selects the other overload; without it this one would call itself forever.
  return const_cast<TSection*>(static_cast<const TMemIniFile*>(this)->FindSection(aSection));
}

const TMemIniFile::TEntry* TMemIniFile::FindEntry(const std::string& aSection,
                                                  const std::string& aIdent) const {
  // Only the first section of that name is searched; keys in a later duplicate stay hidden.
  const TSection* section = FindSection(aSection);
  if (!section) return nullptr;
  for (const TEntry& entry : section->Entries)
    if (SameName(entry.Ident, aIdent)) return &entry;
  return nullptr;
}

bool TMemIniFile::SectionExists(const std::string& aSection) const { return FindSection(aSection); }

bool TMemIniFile::ValueExists(const std::string& aSection, const std::string& aIdent) const {
  return FindEntry(aSection, aIdent);
}

std::string TMemIniFile::ReadString(const std::string& aSection, const std::string& aIdent,
                                    const std::string& aDefault) const {
  const TEntry* entry = FindEntry(aSection, aIdent);
  return entry ? entry->Value : aDefault;
}

int32_t TMemIniFile::ReadInteger(const std::string& aSection, const std::string& aIdent,
                                 int32_t aDefault) const {
  int32_t value;
  return TryStrToInt(ReadString(aSection, aIdent, ""), value) ? value : aDefault;
}

bool TMemIniFile::ReadBool(const std::string& aSection, const std::string& aIdent, bool aDefault) const {
  const std::string value = ReadString(aSection, aIdent, "");
  // Only the first character counts: "10" is true, while "true" and "yes" are false even when
  // aDefault is true.
  return value.empty() ? aDefault : value[0] == '1';
}

double TMemIniFile::ReadFloat(const std::string& aSection, const std::string& aIdent,
                              double aDefault) const {
  double value;
  return TryStrToFloat(ReadString(aSection, aIdent, ""), value) ? value : aDefault;
}

void TMemIniFile::WriteString(const std::string& aSection, const std::string& aIdent,
                              const std::string& aValue) {
  TSection* section = FindSection(aSection);
  if (!section) {
    FSections.push_back({aSection, {}});
    section = &FSections.back();
  }
  for (TEntry& entry : section->Entries)
    if (SameName(entry.Ident, aIdent)) {
      entry.Value = aValue;
      return;
    }
  section->Entries.push_back({aIdent, aValue});
}

void TMemIniFile::WriteInteger(const std::string& aSection, const std::string& aIdent, int32_t aValue) {
  WriteString(aSection, aIdent, std::to_string(aValue));
}

void TMemIniFile::WriteBool(const std::string& aSection, const std::string& aIdent, bool aValue) {
  WriteString(aSection, aIdent, aValue ? "1" : "0");
}

void TMemIniFile::WriteFloat(const std::string& aSection, const std::string& aIdent, double aValue) {
  // Fifteen digits can drop the last bits of a double: 0.30000000000000004 is stored as "0.3".
  WriteString(aSection, aIdent, FloatToStrGeneral(aValue));
}

void TMemIniFile::DeleteKey(const std::string& aSection, const std::string& aIdent) {
  TSection* section = FindSection(aSection);
  if (!section) return;
  for (auto it = section->Entries.begin(); it != section->Entries.end(); ++it)
    if (SameName(it->Ident, aIdent)) {
      // The erase invalidates the iterator, so the loop ends here. A later key of the same name
      // becomes the one that lookups find.
      section->Entries.erase(it);
      return;
    }
}

void TMemIniFile::UpdateFile() const {
  const std::string text = GetText();
  // A save that changes nothing leaves the file as it is: its time, its inode and its links.
  // A file that cannot be read back is saved as ever.
  try {
    if (FileExists(FFileName) && ReadFileBytes(FFileName) == text) return;
  } catch (const Exception&) {
  }
  // The settings must survive a power cut right after a save, so this copy is synced.
  if (ReplaceByCopy(FFileName, text, true, TReplaceMode::RaiseWhenNoRoom)) return;
  // No copy can be put in place: a file mounted on its own, one with more than one link, or a
  // folder that lets the file be written but not replaced. The file is written in place, which
  // on a disk without room for the new text leaves the former one whole.
  TTextFile file = [&] {
    try {
      return TTextFile::InPlace(FFileName);
    } catch (const EInOutError&) {
      throw EFCreateError("Unable to create file \"" + FFileName + "\"");
    }
  }();
  file.Overwrite(text);
  file.Close();
}
