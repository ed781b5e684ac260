/*
 * Checks the text TQZLog writes to its file, entry by entry, and the errors it raises when the
 * file cannot be created or written. The fixture hands the log a clock that reads FNow, so a test
 * moves time by assigning FNow and then compares exact columns. Elapsed time counts from the log's
 * creation and the delta from the last timed entry. Tests that need another path set FPath before
 * calling NewLog.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Exceptions.h"
#include "QZ_Log.h"
#include "TempDir.h"

namespace {
const char* const VERSION_ENTRY = "Log is up and running. Game version: Quennet TEST SERVER r3728";
const char* const HEADER_ENTRY = "Timestamp\tElapsed time\tDelta\tDescription";

// A local date-time built the way the clock builds it: whole days plus whole milliseconds.
// Around 01:00 on this day the clock's double-precision steps come out exact, so the columns
// show the plain differences.
TDateTime Jan31(int aMsAfter1am) {
  const int ms = 3600 * 1000 + aMsAfter1am;
  return EncodeDateTime({2024, 1, 31, ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000});
}

// A log whose clock stands still until the test moves it.
class LogTest : public ::testing::Test {
 protected:
  TDateTime FNow = Jan31(0);
  // Has to stay above FPath, whose initialiser calls Dir(), since members are initialised in the
  // order of declaration.
  TempDir FDir;
  std::string FPath = FDir.Dir() + "Logs/Vesk_Server_test.log";

  std::unique_ptr<TQZLog> NewLog() {
    // The clock captures the fixture and not a value, so a log that already exists sees later
    // changes to FNow.
    return std::make_unique<TQZLog>(FPath, [this] { return FNow; });
  }
  // Reads the file anew on each call. The newline that ends the file yields no extra empty line,
  // but an entry with a newline inside it counts as two.
  std::vector<std::string> Lines() const {
    std::ifstream f(FPath, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }
  std::string Contents() const { return FDir.Read("Logs/Vesk_Server_test.log"); }
  std::string LastLine() const {
    const auto lines = Lines();
    return lines.empty() ? "" : lines.back();
  }
};
}  // namespace

TEST_F(LogTest, NewLogBeginsWithDateVersionAndHeader) {
  auto log = NewLog();
  EXPECT_EQ(log->LogPath(), FPath);
  EXPECT_EQ(Contents(), std::string("================\nDate: 2024-01-31\n================\n") +
                            "01:00:00:000\t0s\t0ms\t" + VERSION_ENTRY + "\n" +
                            "01:00:00:000\t0s\t0ms\t" + HEADER_ENTRY + "\n");
}

TEST_F(LogTest, ElapsedAndDeltaColumns) {
  struct Case {
    int Ms;
    const char* Columns;
  } cases[] = {
      {1, "\t0.001s\t1ms\t"},
      {1500, "\t1.5s\t1500ms\t"},
      {60000, "\t60s\t60000ms\t"},
  };
  // Each round creates the log again at the same path, which empties the file and restarts both
  // counts at 01:00.
  for (const auto& c : cases) {
    FNow = Jan31(0);
    auto log = NewLog();
    FNow = Jan31(c.Ms);
    log->AddLine("tick");
    EXPECT_EQ(LastLine(), FormatDateTime("hh:nn:ss:zzz", FNow) + c.Columns + "tick") << c.Ms;
  }
}

TEST_F(LogTest, ClockSetBackGivesNegativeTimes) {
  auto log = NewLog();
  FNow = Jan31(-5000);
  log->AddLine("back");
  EXPECT_EQ(LastLine(), "00:59:55:000\t-5s\t-5000ms\tback");
  // Elapsed time stays relative to creation, -3.5 s, while the delta is taken from the previous
  // entry: -3500 - (-5000) = 1500 ms.
  FNow = Jan31(-3500);
  log->AddLine("on");
  EXPECT_EQ(LastLine(), "00:59:56:500\t-3.5s\t1500ms\ton");
  EXPECT_EQ(Lines().size(), 7u);  // no date block: the day is the same
}

TEST_F(LogTest, DateBlockWhenTheLocalDateChanges) {
  auto log = NewLog();
  log->AddLine("same day");
  FNow = EncodeDateTime({2024, 2, 1, 0, 0, 0, 5});
  log->AddLine("after midnight");
  log->AddLine("later that night");
  FNow = EncodeDateTime({2024, 1, 30, 23, 0, 0, 0});  // the wall clock set back a day
  log->AddLine("set back");
  const auto lines = Lines();
  // Five opening lines, four entries before and after midnight and on the earlier day, and two
  // date blocks of three lines: 5 + 4 + 6 = 15. A change of date in either direction brings a
  // block.
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[5].substr(lines[5].rfind('\t') + 1), "same day");
  EXPECT_EQ(lines[6], "================");
  EXPECT_EQ(lines[7], "Date: 2024-02-01");
  EXPECT_EQ(lines[8], "================");
  EXPECT_EQ(lines[9].substr(0, 13), "00:00:00:005\t");
  EXPECT_EQ(lines[10].substr(lines[10].rfind('\t') + 1), "later that night");
  EXPECT_EQ(lines[11], "================");
  EXPECT_EQ(lines[12], "Date: 2024-01-30");
  EXPECT_EQ(lines[13], "================");
}

TEST_F(LogTest, UntimedEntriesAndTextsAsTheyCome) {
  auto log = NewLog();
  FNow = Jan31(17);
  log->AddLineNoTime("plain");
  log->AddToLog("also plain");
  // The untimed entry falls on another day, yet neither it nor the next timed entry, back on
  // January 31, brings a date block: untimed entries leave the remembered day alone.
  FNow = EncodeDateTime({2024, 2, 2, 1, 0, 0, 0});
  log->AddLineNoTime("no date block for me");
  FNow = Jan31(20);
  log->AddLine("");
  log->AddLine("first\nsecond\tpart");
  // Keeps what follows the header entry; the 1 skips its newline.
  const std::string tail = Contents().substr(Contents().find(HEADER_ENTRY) + strlen(HEADER_ENTRY) + 1);
  EXPECT_EQ(tail,
            "\t\tplain\n"
            "\t\talso plain\n"
            "\t\tno date block for me\n"
            "01:00:00:020\t0.02s\t20ms\t\n"  // the delta still counts from the last timed entry
            "01:00:00:020\t0.02s\t0ms\tfirst\nsecond\tpart\n");
}

TEST_F(LogTest, AppendLogTexts) {
  auto log = NewLog();
  // The second argument selects the form: a bool adds " ... done" or " ... fail", and numbers are
  // joined to the text. A float is printed with up to 15 significant digits, so 0.3f shows the
  // error of its single precision while 1.5f is exact.
  struct Case {
    std::function<void()> Append;
    const char* Text;
  } cases[] = {
      {[&] { log->AppendLog("Saving"); }, "Saving"},
      {[&] { log->AppendLog("Saving", true); }, "Saving ... done"},
      {[&] { log->AppendLog("Saving", false); }, "Saving ... fail"},
      {[&] { log->AppendLog(3, -7); }, "3 : -7"},
      {[&] { log->AppendLog("Rooms", 12); }, "Rooms 12"},
      {[&] { log->AppendLog(-4, "is the server"); }, "-4 is the server"},
      {[&] { log->AppendLog("Scale", 1.5f); }, "Scale 1.5"},
      {[&] { log->AppendLog("Scale", 0.3f); }, "Scale 0.300000011920929"},
  };
  for (const auto& c : cases) {
    c.Append();
    EXPECT_EQ(LastLine(), std::string("01:00:00:000\t0s\t0ms\t") + c.Text);
  }
}

TEST_F(LogTest, AssertToLog) {
  auto log = NewLog();
  log->AssertToLog(true, "fine");
  EXPECT_EQ(Lines().size(), 5u);
  try {
    // The entry is written before the exception is raised, so the log keeps the message even if
    // the exception ends the program.
    log->AssertToLog(false, "boom");
    ADD_FAILURE() << "no assertion failure";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message().rfind("ASSERTION FAILED! Msg: boom (QZ_Log.cpp, line ", 0), 0u) << e.Message();
  }
  EXPECT_EQ(LastLine(), "01:00:00:000\t0s\t0ms\tASSERTION FAILED! Msg: boom");

  const std::string longText(300, 'L');
  try {
    log->AssertToLog(false, longText);
    ADD_FAILURE() << "no assertion failure";
  } catch (const EAssertionFailed& e) {
    // The exception text is cut to 255 characters before the place is added. The prefix takes 23
    // of them, which leaves 232 of the 300 letters; adding " (" makes 257.
    EXPECT_EQ(e.Message().substr(0, 257), ("ASSERTION FAILED! Msg: " + longText).substr(0, 255) + " (");
  }
  EXPECT_EQ(LastLine(), "01:00:00:000\t0s\t0ms\tASSERTION FAILED! Msg: " + longText);  // logged whole
}

TEST_F(LogTest, RemovedFileIsNotCreatedAgain) {
  auto log = NewLog();
  ASSERT_EQ(::unlink(FPath.c_str()), 0);
  // The second round shows that a failed attempt neither creates the file nor changes the error
  // reported by the next one.
  for (int round = 0; round < 2; ++round) {
    try {
      log->AddLine("lost");
      ADD_FAILURE() << "entry written to a removed file";
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.Message(), "File not found");
    }
    EXPECT_THROW(log->AddLineNoTime("lost"), EInOutError);
  }
  EXPECT_FALSE(std::filesystem::exists(FPath));

  // Without the folder, the error text is the same as for a missing file.
  std::filesystem::remove_all(FDir.Dir() + "Logs");
  try {
    log->AppendLog("gone", true);
    ADD_FAILURE() << "entry written to a removed folder";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "File not found");
  }
}

TEST_F(LogTest, CreationEmptiesAnOldFileAndMakesFolders) {
  FPath = FDir.Dir() + "a/b/c/Vesk.log";
  // The folders have to exist for the old file to be written; the second path below leaves them to
  // the log.
  std::filesystem::create_directories(FDir.Dir() + "a/b/c");
  FDir.Write("a/b/c/Vesk.log", "old content that must go\n");
  auto log = NewLog();
  EXPECT_EQ(Lines().front(), "================");
  EXPECT_EQ(Lines().size(), 5u);

  FPath = FDir.Dir() + "new/deeper/Vesk.log";
  auto other = NewLog();
  EXPECT_EQ(Lines().size(), 5u);
  struct stat info;
  ASSERT_EQ(::stat(FPath.c_str(), &info), 0);
  // The mask can only be read by setting a new one, so it is put back at once. With a mask of 022,
  // for example, the file must have mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(LogTest, CreationFailures) {
  const std::string cwd = std::filesystem::current_path();
  // A path without a folder is relative to the working directory, so the test moves into its
  // temporary folder, where a file created by mistake would be found. The setting applies to the
  // whole process and is restored below for the tests that follow.
  std::filesystem::current_path(FDir.Dir());
  try {
    TQZLog log("Vesk_no_folder.log");
    ADD_FAILURE() << "a path without a folder was accepted";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "Cannot create empty directory");
  }
  EXPECT_FALSE(std::filesystem::exists(FDir.File("Vesk_no_folder.log")));
  std::filesystem::current_path(cwd);

  // An ordinary file stands where a folder is needed, so the folders below it cannot be made and
  // opening the log fails.
  FDir.Write("plain_file", "x");
  try {
    TQZLog log(FDir.Dir() + "plain_file/Logs/Vesk.log");
    ADD_FAILURE() << "a log under a file was created";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "File not found");
  }
}

TEST_F(LogTest, OnlyTheFirst255BytesOfThePathNameTheFile) {
  const std::string folder = FDir.Dir() + "Logs/";
  // Pads the path to 300 bytes before the extension. The cut at 255 therefore falls among the n's,
  // and the real file has no ".log".
  FPath = folder + std::string(300 - folder.size(), 'n') + ".log";
  ASSERT_GT(FPath.size(), 255u);
  auto log = NewLog();
  log->AddLine("long");
  std::ifstream f(FPath.substr(0, 255), std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str().substr(text.str().rfind('\t') + 1), "long\n");
}

TEST_F(LogTest, AFailedWriteReportsTheRunTimeTextAndKeepsTheTimingOfTheLastEntry) {
  auto log = NewLog();
  const std::string kept = Contents();
  // The log's path leads to a device that takes no byte.
  ASSERT_EQ(::rename(FPath.c_str(), (FPath + ".aside").c_str()), 0);
  // The device /dev/full can be opened but answers writes with "no space left", so the failure
  // comes from the write and not from the opening.
  ASSERT_EQ(::symlink("/dev/full", FPath.c_str()), 0);
  // Differs from both the last good entry and the next one: had the failed entry moved the timing
  // on, the final delta would be 500 ms instead of 2000.
  FNow = Jan31(1500);
  try {
    log->AddLine("nowhere");
    ADD_FAILURE() << "an entry was written to a full disk";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "Disk Full");
  }
  EXPECT_THROW(log->AddLineNoTime("nowhere"), EInOutError);

  // Removes the symbolic link, not the device it leads to, and frees the path for the real log.
  ASSERT_EQ(::unlink(FPath.c_str()), 0);
  ASSERT_EQ(::rename((FPath + ".aside").c_str(), FPath.c_str()), 0);
  FNow = Jan31(2000);
  log->AddLine("back");
  // The delta still counts from the last entry that was written, and no date block comes.
  EXPECT_EQ(Contents(), kept + "01:00:02:000\t2s\t2000ms\tback\n");
}

// The constructor writes the opening entries itself, so a device that opens but takes no data
// makes creation fail. The fixture's clock and folder are not needed here.
TEST(LogCreation, AFullDiskFailsTheFirstEntry) {
  try {
    TQZLog log("/dev/full");
    ADD_FAILURE() << "a log was created on a full disk";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "Disk Full");
  }
}
