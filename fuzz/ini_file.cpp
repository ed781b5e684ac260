// The INI document from arbitrary text: parsing never fails, writing and parsing again gives
// the same document, and a value written under a plain name reads back as written.
// needs: Platform/IniFile.cpp
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "Platform/IniFile.h"

// A name or value the document can hold: no line break, nothing trimmed away at its ends.
static std::string Plain(std::string s, bool aName) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127) continue;
    if (aName && (c == '=' || c == '[' || c == ']' || c == ';')) continue;
    out.push_back(c);
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string text = in.ConsumeRandomLengthString(8192);
  TMemIniFile doc("");
  doc.SetText(text);
  const std::string written = doc.GetText();
  TMemIniFile again("");
  again.SetText(written);
  FUZZ_CHECK(again.GetText() == written);

  const std::string section = Plain(in.ConsumeRandomLengthString(16), true);
  const std::string key = Plain(in.ConsumeRandomLengthString(16), true);
  const std::string value = Plain(in.ConsumeRandomLengthString(64), false);
  if (section.empty() || key.empty()) return 0;
  again.WriteString(section, key, value);
  TMemIniFile reread("");
  reread.SetText(again.GetText());
  FUZZ_CHECK(reread.ReadString(section, key, "\x01missing") == value);
  FUZZ_CHECK(reread.GetText() == again.GetText());
  reread.DeleteKey(section, key);
  (void)reread.ReadInteger(section, key, 0);
  (void)reread.ReadBool(section, key, false);
  return 0;
}
