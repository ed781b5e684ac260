/*
 * Checks TMemIniFile on text held in memory and on real files in a temporary directory. The
 * in-memory tests feed literal text through Parse and compare GetText or single reads with the
 * expected result, which pins down layout, lookup, conversion and where edits land. The file tests
 * load by path, change a value, call UpdateFile and then inspect bytes, mode, links or inode.
 * Edits reach the disk only through UpdateFile. Checks that expect a permission refusal are
 * skipped for root, which permission bits do not bind.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "Platform/Convert.h"
#include "Platform/Exceptions.h"
#include "Platform/IniFile.h"
#include "FileSizeLimit.h"
#include "TempDir.h"
#include "TestMount.h"

namespace {
TMemIniFile Parse(const std::string& aText) {
  TMemIniFile ini("");
  ini.SetText(aText);
  return ini;
}
}  // namespace

// A line without = becomes a value with an empty name, so foo is written as =foo, while =bar stays
// as it is. Entries ahead of the first section are lost unless a comment precedes them. The
// byte-order mark row follows from that: its first line no longer starts with a bracket, so it and
// k=1 count as lines before any section, and the output starts at [B].
TEST(IniFile, RewritesTheDocumentInCanonicalForm) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"line ends and blanks", "[A]\r\n  k =  v \r\rx=1\n\n[B]\ry=2", "[A]\nk=v\nx=1\n\n[B]\ny=2\n"},
      {"value keeps later = and quotes", "[A]\nk=a=b\nq= \"x y\" \n", "[A]\nk=a=b\nq=\"x y\"\n"},
      {"comments stay in place", "[A]\n;one\nk=1\n  ; two\n[B]\n;three\n", "[A]\n;one\nk=1\n; two\n\n[B]\n;three\n"},
      {"nameless line", "[A]\nfoo\n=bar\n", "[A]\n=foo\n=bar\n"},
      {"lines before any section dropped", "k=1\nfoo\n[A]\nx=2\n", "[A]\nx=2\n"},
      {"leading comment block keeps what follows",
       ";head\nk=1\n;more\nfoo\n[A]\nx=2\n", ";head\nk=1\n;more\n=foo\n[A]\nx=2\n"},
      {"section name taken unchanged", "[ Server ]\na=1\n[]\nb=2\n", "[ Server ]\na=1\n\n[]\nb=2\n"},
      {"lone bracket is no section", "[\n[A]\n", "[A]\n"},
      {"byte-order mark hides the first head", "\xEF\xBB\xBF[A]\nk=1\n[B]\nm=2\n", "[B]\nm=2\n"},
      {"duplicates kept", "[A]\nk=1\nk=2\n[a]\nk=3\n", "[A]\nk=1\nk=2\n\n[a]\nk=3\n"},
      {"control characters trimmed", "\t[A]\x01\n\x7fk=1\n", "[A]\n\x7fk=1\n"},
      {"section named like a comment stays a section", ";c\n[;x]\nk=1\n[B]\n", ";c\n[;x]\nk=1\n\n[B]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.in).GetText(), c.out) << c.name;
}

TEST(IniFile, LooksNamesUpCaseBlindFirstOccurrenceWinning) {
  TMemIniFile ini = Parse(
      ";head\nh=0\n[server]\nMAXROOMS=4\nk=first\nk=second\nempty=\n;c=5\nfoo\n"
      "[Server]\nother=1\n[ GFX ]\nb=1\n[]\nn=1\n");
  EXPECT_EQ(ini.ReadString("Server", "maxrooms", "d"), "4");
  EXPECT_EQ(ini.ReadString("SERVER", "k", "d"), "first");
  EXPECT_EQ(ini.ReadString("Server", "empty", "d"), "");
  EXPECT_EQ(ini.ReadString("Server", "other", "d"), "d");  // only the first section is read
  EXPECT_EQ(ini.ReadString("Server", ";c", "d"), "d");     // a comment is no key
  EXPECT_EQ(ini.ReadString("Server", "", "d"), "d");       // nor is a nameless line
  EXPECT_EQ(ini.ReadString("Server", "foo", "d"), "d");
  EXPECT_EQ(ini.ReadString("GFX", "b", "d"), "d");
  // An empty section name finds nothing, though the text holds [] with n=1; the next check shows
  // the same for the head comment above h=0.
  EXPECT_EQ(ini.ReadString("", "n", "d"), "d");
  EXPECT_EQ(ini.ReadString(";head", "h", "d"), "d");
  EXPECT_TRUE(ini.ValueExists("Server", "Empty"));
  EXPECT_FALSE(ini.SectionExists("GFX"));
  EXPECT_TRUE(ini.SectionExists(" gfx "));
}

// A malformed number yields the default, while the boolean goes by the first character: 1yes gives
// 16 and 0.5 but true, and abc gives false although the default is true. Empty text leaves all
// three at their defaults. A prefix selects the integer's base, so &17 is 1*8+7=15. 2147483648 is
// one past the int32_t range and falls back to 16, yet it reads as a real.
TEST(IniFile, ConvertsIntegersBooleansAndReals) {
  const struct {
    std::string value;
    int32_t integer;
    bool boolean;
    double real;
  } cases[] = {
      // value     integer  bool   real  (defaults: 16, true, 0.5)
      {"", 16, true, 0.5},
      {"abc", 16, false, 0.5},
      {"16x", 16, true, 0.5},
      {"$20", 32, false, 0.5},
      {"0x1F", 31, false, 0.5},
      {"%101", 5, false, 0.5},
      {"&17", 15, false, 0.5},
      {"-5", -5, false, -5},
      {"+7", 7, false, 7},
      {"0", 0, false, 0},
      {"1", 1, true, 1},
      {"10", 10, true, 10},
      {"1yes", 16, true, 0.5},
      {"true", 16, false, 0.5},
      {"2147483648", 16, false, 2147483648.0},
      {"-2147483648", -2147483647 - 1, false, -2147483648.0},
      {"0,7", 16, false, 0.5},
      {"0.3", 16, false, 0.3},
      {"2.5", 16, false, 2.5},
      {".5", 16, false, 0.5},
      {"1.", 16, true, 1},
      {"1e3", 16, true, 1000},
      {"1E-2", 16, true, 0.01},
      {"1e", 16, true, 0.5},
      {".", 16, false, 0.5},
      {"nan", 16, false, 0.5},
  };
  for (const auto& c : cases) {
    TMemIniFile ini = Parse("[S]\nk=" + c.value + "\n");
    EXPECT_EQ(ini.ReadInteger("S", "k", 16), c.integer) << c.value;
    EXPECT_EQ(ini.ReadBool("S", "k", true), c.boolean) << c.value;
    EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "k", 0.5), c.real) << c.value;
  }
  TMemIniFile missing = Parse("");
  EXPECT_EQ(missing.ReadInteger("S", "k", 9), 9);
  EXPECT_FALSE(missing.ReadBool("S", "k", false));
  // 1e400 is well formed but exceeds the range of a double, so it raises instead of yielding the
  // default as malformed text does.
  EXPECT_THROW(Parse("[S]\nk=1e400\n").ReadFloat("S", "k", 0), EOverflow);
}

TEST(IniFile, WritesInPlaceAppendsAfterLastEntryAndAddsSectionsAtTheEnd) {
  TMemIniFile ini = Parse(";top\n[gfx]\nBRIGHTNESS=3\n;note\nb=1\nb=2\n[Other]\nz=9\n");
  // The key is matched case-blind and keeps its spelling in the text: BRIGHTNESS=3 becomes
  // BRIGHTNESS=5, with no second entry.
  ini.WriteInteger("GFX", "Brightness", 5);
  ini.WriteString("GFX", "b", "x");
  ini.WriteBool("GFX", "AlphaShadows", true);
  // Widening 0.3f to double exposes its rounding error, and the expected text shows 15 significant
  // digits of it. SFX does not exist yet, so this write also creates the section.
  ini.WriteFloat("SFX", "SFXVolume", double(0.3f));
  ini.WriteBool("SFX", "MusicDisabled", false);
  // Removing the only key leaves [Other] behind as an empty section. The delete after it names a
  // section that does not exist and must not create one.
  ini.DeleteKey("Other", "Z");
  ini.DeleteKey("Missing", "z");
  EXPECT_EQ(ini.GetText(),
            ";top\n[gfx]\nBRIGHTNESS=5\n;note\nb=x\nb=2\nAlphaShadows=1\n\n[Other]\n\n"
            "[SFX]\nSFXVolume=0.300000011920929\nMusicDisabled=0\n");
  EXPECT_FALSE(ini.ValueExists("Other", "z"));
  EXPECT_TRUE(ini.SectionExists("Other"));
}

TEST(IniFile, ReadsAndWritesFiles) {
  TempDir dir;
  const std::string path = dir.File("s.ini");
  {
    TMemIniFile missing(path);
    EXPECT_EQ(missing.GetText(), "");
    missing.WriteString("A", "k", "v");
    missing.UpdateFile();
  }
  EXPECT_EQ(dir.Read("s.ini"), "[A]\nk=v\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the new file must have mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  TMemIniFile again(path);
  EXPECT_EQ(again.ReadString("a", "K", ""), "v");

  TMemIniFile noFolder(dir.File("none/s.ini"));
  try {
    noFolder.UpdateFile();
    FAIL() << "no failure";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Unable to create file \"" + dir.File("none/s.ini") + "\"");
  }
  if (::geteuid() != 0) {
    ::chmod(path.c_str(), 0);
    // The braces matter: TMemIniFile(path); as a statement would declare a variable named path.
    EXPECT_THROW(TMemIniFile{path}, EFOpenError);
  }
}

// A save that runs out of room halfway must not leave a cut settings file behind: the former
// file stays whole, keeps its mode, a link to it stays a link, and a file with a second name
// (written in place, as no copy can carry both names) stays one file under both.
TEST(IniFile, AWriteThatRunsOutOfRoomKeepsTheFormerFileWhole) {
  for (const bool hardLinked : {false, true}) {
    SCOPED_TRACE(hardLinked ? "hard link" : "symbolic link");
    TempDir dir;
    const std::string path = dir.Write("s.ini", "[A]\nk=old\n;note\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const std::string link = dir.File("link.ini");
    ASSERT_EQ(hardLinked ? ::link(path.c_str(), link.c_str()) : ::symlink(path.c_str(), link.c_str()), 0);
    TMemIniFile ini(link);
    ini.WriteString("A", "k", std::string(4096, 'x'));
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    {
      // 64 lies between the 16 bytes of the former text and the 4109 of the new one. The object
      // goes out of scope before the save is tried again.
      const FileSizeLimit limit(64);
      EXPECT_THROW(ini.UpdateFile(), EInOutError);
    }
    EXPECT_EQ(dir.Read("s.ini"), "[A]\nk=old\n;note\n");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Dir())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link.ini", "s.ini"}));  // no copy left over

    // The edit outlives the failed save, so the same object saves it now without another
    // WriteString.
    ini.UpdateFile();
    EXPECT_EQ(dir.Read("s.ini"), "[A]\nk=" + std::string(4096, 'x') + "\n;note\n");
    EXPECT_EQ(std::filesystem::is_symlink(link), !hardLinked);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_nlink, hardLinked ? 2u : 1u);
    // Both hard-linked names must still lead to the same inode; for the symbolic link the test
    // leaves open whether its target was replaced.
    if (hardLinked) {
      EXPECT_EQ(st.st_ino, before.st_ino);
    }
    // A shorter text leaves no tail of the longer one.
    ini.WriteString("A", "k", "short");
    ini.UpdateFile();
    EXPECT_EQ(dir.Read("link.ini"), "[A]\nk=short\n;note\n");
  }
  TempDir dir;
  const std::string path = dir.Write("s.ini", "[A]\nk=old\n;note\n");
  TMemIniFile ini(path);
  ini.WriteString("A", "k", "new");
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(path.c_str(), 0440), 0);
    EXPECT_THROW(ini.UpdateFile(), EFCreateError);  // a read-only file is refused, not replaced
  }
}

// A settings file mounted on its own (the way a container maps one file) cannot be replaced by
// a copy: it is written in place, so the source of the mount holds the save, comments and all.
// A save of the bytes the file already holds leaves it untouched.
TEST(IniFile, ASaveWritesAMountedFileInPlaceAndLeavesAnUnchangedOneAlone) {
  TempDir dir;
  // This text is already in canonical form, so loading and saving it yields the same bytes.
  const std::string saved = "[A]\nk=v\n;note\n";
  const std::string path = dir.Write("s.ini", saved);
  // Access and modification time both go far into the past, so a rewrite, even with equal bytes,
  // would show in st_mtim.
  const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
  struct stat before, after;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  TMemIniFile(path).UpdateFile();
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);

  std::filesystem::create_directory(dir.File("source"));
  const std::string source = dir.Write("source/s.ini", saved);
  // Declared after dir, so it is destroyed first, while the directory still exists.
  const TestMount mount = TestMount::Bind(source, path);
  if (!mount.Mounted()) GTEST_SKIP() << "mounting a file on another needs root";
  TMemIniFile ini(path);
  ini.WriteString("A", "k", std::string(5000, 'w'));
  ini.UpdateFile();
  EXPECT_EQ(dir.Read("source/s.ini"), "[A]\nk=" + std::string(5000, 'w') + "\n;note\n");
  // Going from 5000 characters to one shows that writing in place also shortens the file.
  ini.WriteString("A", "k", "w");
  ini.UpdateFile();
  EXPECT_EQ(dir.Read("source/s.ini"), "[A]\nk=w\n;note\n");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Dir())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"s.ini", "source"}));  // no copy left over
}
