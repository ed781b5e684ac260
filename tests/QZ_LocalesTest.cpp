/*
 * Checks how TQZLocales reads its list of languages: the parsing of one line, the loading of
 * files, look-ups by code or index, and the assertion texts for failures. ParseLine is tested by
 * itself, while the other tests write small files into a TempDir and load them through the
 * constructor or LoadLocales. The order of lines in the file decides the indexes.
 */
#include <gtest/gtest.h>

#include "FailureText.h"
#include "Platform/Exceptions.h"
#include "QZ_Locales.h"
#include "TempDir.h"

TEST(Locales, ParseLineCases) {
  // A line needs five commas; whatever follows the fifth belongs to the credit, further commas
  // included. Fields are trimmed and the code is cut to three characters, so " german " becomes
  // "ger". A flag may be hexadecimal, $1F being 31, and text that is no number gives 0. The
  // comment mark counts only at the very start, before trimming.
  const struct {
    std::string line;
    bool accepted;
    TQZLocaleInfo info;
  } cases[] = {
      {"eng, English, 1252, 5, eng, Bob", true, {"eng", "English", "1252", 5, "eng", "Bob"}},
      {"ab", false, {}},
      {"//x,a,b,1,c,d", false, {}},
      {" //x,a,b,1,c,d", true, {"//x", "a", "b", 1, "c", "d"}},
      {"eng,English,1252,5,eng", false, {}},
      {",,,,,", true, {"", "", "", 0, "", ""}},
      {" german ,\tDeutsch\t,1252,$1F,eng,", true, {"ger", "Deutsch", "1252", 31, "eng", ""}},
      {"rus,Russian,1251,flag,eng,Ann, Bob, Cy ", true, {"rus", "Russian", "1251", 0, "eng", "Ann, Bob, Cy"}},
      {"pol,Polski,1250,-3,eng,x", true, {"pol", "Polski", "1250", -3, "eng", "x"}},
  };
  for (const auto& c : cases) {
    TQZLocaleInfo info;
    ASSERT_EQ(TQZLocales::ParseLine(c.line, info), c.accepted) << c.line;
    // The info of a rejected line is not part of what is promised, so it is not compared.
    if (!c.accepted) continue;
    EXPECT_EQ(info.Code, c.info.Code) << c.line;
    EXPECT_EQ(info.Title, c.info.Title) << c.line;
    EXPECT_EQ(info.FontCodepage, c.info.FontCodepage) << c.line;
    EXPECT_EQ(info.FlagSpriteID, c.info.FlagSpriteID) << c.line;
    EXPECT_EQ(info.FallbackLocale, c.info.FallbackLocale) << c.line;
    EXPECT_EQ(info.TranslatorCredit, c.info.TranslatorCredit) << c.line;
  }
}

TEST(Locales, FileWithoutLocales) {
  TempDir dir;
  for (const std::string content : {"", "// comment\n\nab\r\nno commas here\n"}) {
    TQZLocales l(dir.Write("locales.txt", content));
    EXPECT_EQ(l.Count(), 0);
    EXPECT_EQ(l.GetTranslatorCredits(), "");
    EXPECT_EQ(l.GetIDFromCode("eng"), -1);
    EXPECT_EQ(l.GetIDFromCode(""), -1);
  }
}

TEST(Locales, LinesInFileOrderWithEveryLineEnd) {
  TempDir dir;
  TQZLocales l(dir.Write("locales.txt",
                         "eng,English,1252,1,eng,\r"
                         "// skipped\r\n"
                         "ger,Deutsch,1252,2,eng,Hans\n"
                         "eng,Second English,1252,3,eng,\r\n"
                         "fre,Francais,1252,4,eng,Jean, Marie"));
  // The repeated "eng" is kept and takes index 2, though a look-up by code finds the first. The
  // credits pass over locales whose credit is empty and end each entry with "|".
  ASSERT_EQ(l.Count(), 4);
  EXPECT_EQ(l.GetIDFromCode("eng"), 0);
  EXPECT_EQ(l.GetIDFromCode("ger"), 1);
  EXPECT_EQ(l.GetIDFromCode("fre"), 3);
  EXPECT_EQ(l.GetIDFromCode("Eng"), -1);
  EXPECT_EQ(l.GetIDFromCode("engl"), -1);
  EXPECT_EQ(l.GetLocale("eng").Title, "English");
  EXPECT_EQ(l.GetLocaleByIndex(2).Title, "Second English");
  EXPECT_EQ(l.GetTranslatorCredits(), "Deutsch - Hans|Francais - Jean, Marie|");
}

TEST(Locales, CapacityGrowsByEightBeyondTheCount) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 9; ++i) content += "l" + std::to_string(i) + ",T,1252,0,eng,\n";
  TQZLocales l(dir.Write("locales.txt", content));
  EXPECT_EQ(l.Count(), 9);
  // Growth reserves eight places beyond the new count: the first locale gives 1 + 8 = 9, and the
  // tenth no longer fits and gives 10 + 8 = 18. The second load adds to the list instead of
  // replacing it.
  EXPECT_EQ(l.Capacity(), 9);
  l.LoadLocales(dir.Write("more.txt", "l9,T,1252,0,eng,\n"));
  EXPECT_EQ(l.Count(), 10);
  EXPECT_EQ(l.Capacity(), 18);
  EXPECT_EQ(l.GetIDFromCode("l9"), 9);
}

TEST(Locales, FailedLookUpsAndMissingFile) {
  TempDir dir;
  const std::string missing = dir.File("none.txt");
  // Comparing rfind(text, 0) with 0 tests for a prefix, which leaves the source line number at the
  // end of the message open.
  EXPECT_EQ(AssertionText([&] { TQZLocales l(missing); }).rfind(
                "Locales file could not be found: " + missing + " (QZ_Locales.cpp, line ", 0),
            0u);
  EXPECT_EQ(AssertionText([&] { TQZLocales l(dir.Dir()); }).rfind("Locales file could not be found: ", 0), 0u);

  TQZLocales l(dir.Write("locales.txt", "eng,English,1252,1,eng,\n"));
  EXPECT_EQ(AssertionText([&] { l.GetLocale("xyz"); }).rfind("xyz is not a valid Locale (QZ_Locales.cpp, line ", 0),
            0u);
  // The text is cut to 255 characters before the place is added.
  const std::string longCode(250, 'c');
  EXPECT_EQ(AssertionText([&] { l.GetLocale(longCode); }).rfind(longCode + " is n (QZ_Locales.cpp, line ", 0), 0u);
  // With one locale loaded, these are the nearest indexes outside either end.
  for (int32_t index : {-1, 1})
    EXPECT_EQ(AssertionText([&] { l.GetLocaleByIndex(index); }).rfind("Assertion failed (QZ_Locales.cpp, line ", 0),
              0u);
  EXPECT_EQ(l.GetLocaleByIndex(0).Code, "eng");
}
