// The game's list of available languages, read from a locales file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline constexpr const char* DEFAULT_LOCALE = "eng";

struct TQZLocaleInfo {
  std::string Code;  // at most 3 characters
  std::string Title;
  std::string FontCodepage;
  int32_t FlagSpriteID = 0;
  std::string FallbackLocale;
  std::string TranslatorCredit;
};

class TQZLocales {
 public:
  // Loads the locales file at aPath; a failed load is the constructor's failure.
  explicit TQZLocales(const std::string& aPath);

  int32_t Count() const { return FCount; }
  // Length of the record storage; grows to Count + 8 when a record does not fit.
  int32_t Capacity() const { return static_cast<int32_t>(FLocaleList.size()); }

  void LoadLocales(const std::string& aFile);
  static bool ParseLine(const std::string& aLine, TQZLocaleInfo& aLocale);

  TQZLocaleInfo GetLocaleByIndex(int32_t aIndex) const;
  TQZLocaleInfo GetLocale(const std::string& aCode) const;
  int32_t GetIDFromCode(const std::string& aLocaleCode) const;
  std::string GetTranslatorCredits() const;

 private:
  int32_t FCount = 0;
  std::vector<TQZLocaleInfo> FLocaleList;
};

// Unassigned unless something creates the list; the dedicated server never does.
extern std::unique_ptr<TQZLocales> fLocales;
