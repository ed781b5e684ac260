/*
 * Turns a comma-separated text file into a list of language records and answers lookups by index
 * or code. ParseLine decides which lines count, and LoadLocales stores the accepted ones in file
 * order. The storage is usually longer than the list, so loops and bounds go by FCount, not by the
 * vector's size.
 */
#include "QZ_Locales.h"

#include "Platform/Convert.h"
#include "Platform/Exceptions.h"
#include "Platform/FileUtils.h"
#include "Platform/StrUtils.h"
#include "Platform/StringList.h"

std::unique_ptr<TQZLocales> fLocales;

namespace {
constexpr int PARAM_COUNT = 6;
}  // namespace

TQZLocales::TQZLocales(const std::string& aPath) { LoadLocales(aPath); }

// Appends to what is already loaded; a second call adds its records after the first ones.
void TQZLocales::LoadLocales(const std::string& aFile) {
  QZ_ASSERT(FileExists(aFile), "Locales file could not be found: " + aFile);
  TStringList lines;
  lines.LoadFromFile(aFile);
  for (int32_t i = 0; i < lines.Count(); ++i) {
    TQZLocaleInfo locale;
    if (!ParseLine(lines[i], locale)) continue;
    ++FCount;
    // The first record makes room for 9, the tenth for 18; slots beyond FCount hold blank records.
    if (FCount > Capacity()) FLocaleList.resize(static_cast<size_t>(FCount) + 8);
    FLocaleList[static_cast<size_t>(FCount - 1)] = std::move(locale);
  }
}

bool TQZLocales::ParseLine(const std::string& aLine, TQZLocaleInfo& aLocale) {
  if (aLine.size() < 3) return false;
  if (aLine[0] == '/' && aLine[1] == '/') return false;

  // Fields 1 to 5 end at a comma; the sixth is the rest of the line, commas and all.
  std::string fields[PARAM_COUNT];
  size_t start = 0;
  for (int n = 0; n < PARAM_COUNT - 1; ++n) {
    const size_t comma = aLine.find(',', start);
    // Fewer than five commas rejects the line, and aLocale is still untouched at this point.
    if (comma == std::string::npos) return false;
    fields[n] = Trim(aLine.substr(start, comma - start));
    start = comma + 1;
  }
  fields[PARAM_COUNT - 1] = Trim(aLine.substr(start));

  // Longer codes are cut, so "engl" is stored as "eng" and found only under that.
  aLocale.Code = fields[0].substr(0, 3);
  aLocale.Title = fields[1];
  aLocale.FontCodepage = fields[2];
  // A flag field that is no number does not reject the line.
  if (!TryStrToInt(fields[3], aLocale.FlagSpriteID)) aLocale.FlagSpriteID = 0;
  aLocale.FallbackLocale = fields[4];
  aLocale.TranslatorCredit = fields[5];
  return true;
}

TQZLocaleInfo TQZLocales::GetLocaleByIndex(int32_t aIndex) const {
  QZ_ASSERT(aIndex >= 0 && aIndex <= FCount - 1, "");
  return FLocaleList[static_cast<size_t>(aIndex)];
}

TQZLocaleInfo TQZLocales::GetLocale(const std::string& aCode) const {
  const int32_t id = GetIDFromCode(aCode);
  // Raised here so that -1 never becomes an index.
  if (id == -1) RaiseAssertion(aCode + " is not a valid Locale", "QZ_Locales.cpp", __LINE__);
  return FLocaleList[static_cast<size_t>(id)];
}

// Compares exactly, including case; of duplicate codes the first in the file wins.
int32_t TQZLocales::GetIDFromCode(const std::string& aLocaleCode) const {
  for (int32_t i = 0; i < FCount; ++i)
    if (FLocaleList[static_cast<size_t>(i)].Code == aLocaleCode) return i;
  return -1;
}

std::string TQZLocales::GetTranslatorCredits() const {
  std::string result;
  for (int32_t i = 0; i < FCount; ++i) {
    const TQZLocaleInfo& l = FLocaleList[static_cast<size_t>(i)];
    // Each credited language ends with "|", the last one too; those without a credit are left out.
    if (!l.TranslatorCredit.empty()) result += l.Title + " - " + l.TranslatorCredit + "|";
  }
  return result;
}
