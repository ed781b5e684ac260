/*
 * Covers splitting text into lines, loading a file into a TStringList and trimming. Bytes are
 * compared raw, including zero bytes and bytes that are not valid UTF-8.
 */
#include <gtest/gtest.h>

#include "Platform/Exceptions.h"
#include "Platform/StringList.h"
#include "Platform/StrUtils.h"
#include "TempDir.h"

using Lines = std::vector<std::string>;

TEST(StringList, SplitsAtEveryKindOfLineEnd) {
  // CR LF is one line end but LF CR is two, hence the empty line in the middle. A final line end
  // adds no empty line after it.
  const struct {
    std::string text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.text), c.lines) << testing::PrintToString(c.text);
}

TEST(StringList, LoadsFileBytesUnchangedAndChecksIndices) {
  TempDir dir;
  TStringList sl;
  sl.Add("old");
  // Loading replaces the "old" entry, which is why the count is 2 and not 3.
  sl.LoadFromFile(dir.Write("t.txt", "\xC3\xA9t\xE9\r\nz"));
  ASSERT_EQ(sl.Count(), 2);
  EXPECT_EQ(sl[0], "\xC3\xA9t\xE9");
  EXPECT_EQ(sl[1], "z");
  EXPECT_THROW(sl[2], ERangeError);
  EXPECT_THROW(sl[-1], ERangeError);
}

TEST(StringList, MissingFileRaisesOpenError) {
  TempDir dir;
  TStringList sl;
  try {
    sl.LoadFromFile(dir.File("none.txt"));
    FAIL() << "no failure";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Unable to open file \"" + dir.File("none.txt") + "\"");
  }
}

TEST(StrUtils, TrimRemovesBlanksAndControlCharacters) {
  EXPECT_EQ(Trim(" \t\r\n\x01 a b \x1f "), "a b");
  // The literal is split because "a" is a hex digit and would otherwise join the \x7f escape. Byte
  // 0x80 must survive even where char is signed and it compares below a blank.
  EXPECT_EQ(Trim("\x7f" "a\x80"), "\x7f" "a\x80");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim(std::string("\0x\0", 3)), "x");
}
