/*
 * Runs the deletion of old logs against files in a temporary folder. The fixture reads the clock
 * once and derives both the file times and the deleter's time from it, so ages are exact to the
 * second. Tests create files of chosen ages, run the deleter and then look at what is left. The
 * last test goes through the log object and its background thread instead.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "QZ_Log.h"
#include "TempDir.h"

namespace {
const int64_t DAY = 86400;

class OldLogsTest : public ::testing::Test {
 protected:
  TempDir FDir;
  const int64_t FNowSeconds = static_cast<int64_t>(time(nullptr));
  // Built from FNowSeconds, so it must stay declared after it: members are initialised in
  // declaration order.
  const TDateTime FNow = UnixToLocalDateTime(FNowSeconds, 0, ProcessStartUtcOffset());

  void Touch(const std::string& aName, int64_t aAgeSeconds, bool aFolder = false) {
    const std::string path = FDir.File(aName);
    if (aFolder) std::filesystem::create_directory(path);
    else FDir.Write(aName, "log");
    // The times are set after the file is written, since writing would reset them. A negative age
    // gives a time in the future.
    const timespec times[2] = {{static_cast<time_t>(FNowSeconds - aAgeSeconds), 0},
                               {static_cast<time_t>(FNowSeconds - aAgeSeconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << aName;
  }
  bool Exists(const std::string& aName) const {
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // existing.
    return std::filesystem::exists(std::filesystem::symlink_status(FDir.File(aName)));
  }
};
}  // namespace

TEST_F(OldLogsTest, DeletesOnlyOldMatchingFiles) {
  // The limit is 14 days, measured as a distance in either direction: 14 * 86400 seconds stays,
  // one second more goes, and 15 days ahead goes as well.
  struct Case {
    const char* Name;
    int64_t Age;
    bool Folder;
    bool Deleted;
  } cases[] = {
      {"Vesk_Server_a.log", 20 * DAY, false, true},
      {"Vesk_Server_b.log", 3 * DAY, false, false},
      {"other.log", 30 * DAY, false, false},
      {"vesk_c.log", 30 * DAY, false, false},        // the prefix is case-sensitive
      {"Vesk_d.LOG", 30 * DAY, false, false},        // so is the ending
      {"Vesk_e.log.bak", 30 * DAY, false, false},    // the pattern covers the whole name
      {"Vesk.log", 30 * DAY, false, true},           // "*" may stand for nothing
      {".Vesk_hidden.log", 30 * DAY, false, false},
      {"Vesk_future.log", -15 * DAY, false, true},   // far in the future counts as old too
      {"Vesk_exactly.log", 14 * DAY, false, false},  // exactly the limit stays
      {"Vesk_just_over.log", 14 * DAY + 1, false, true},
      {"Vesk_old.log", 30 * DAY, true, false},       // folders are never deleted
  };
  for (const auto& c : cases) Touch(c.Name, c.Age, c.Folder);

  TQZOldLogsDeleter(FDir.Dir(), [this] { return FNow; }).Execute();

  for (const auto& c : cases) EXPECT_EQ(Exists(c.Name), !c.Deleted) << c.Name;
}

// Deleting a link must remove just the link: the old log behind it and the linked folder both have
// to survive.
TEST_F(OldLogsTest, LinksAreJudgedAndRemovedAsThemselves) {
  std::filesystem::create_directory(FDir.File("keep"));
  Touch("keep/Vesk_target.log", 30 * DAY);
  std::filesystem::create_symlink(FDir.File("keep/Vesk_target.log"), FDir.File("Vesk_link.log"));
  std::filesystem::create_directory_symlink(FDir.File("keep"), FDir.File("Vesk_dirlink.log"));
  Touch("Vesk_link.log", 30 * DAY);
  Touch("Vesk_dirlink.log", 30 * DAY);

  TQZOldLogsDeleter(FDir.Dir(), [this] { return FNow; }).Execute();

  EXPECT_FALSE(Exists("Vesk_link.log"));
  EXPECT_FALSE(Exists("Vesk_dirlink.log"));
  EXPECT_TRUE(Exists("keep/Vesk_target.log"));
  EXPECT_TRUE(Exists("keep"));
}

TEST_F(OldLogsTest, MissingFolderIsLeftQuietly) {
  // No clock is passed here, so the deleter uses its default one. An absent folder, an empty path
  // and a plain file in place of a folder must all end without an exception.
  EXPECT_NO_THROW(TQZOldLogsDeleter(FDir.Dir() + "absent/").Execute());
  EXPECT_NO_THROW(TQZOldLogsDeleter("").Execute());
  FDir.Write("not_a_folder", "x");
  EXPECT_NO_THROW(TQZOldLogsDeleter(FDir.Dir() + "not_a_folder/").Execute());
}

TEST_F(OldLogsTest, UndeletableFilesAreLeftQuietly) {
  // Removing a file needs write permission on its folder, which mode 0555 withholds. The superuser
  // passes that check, and the files would then be deleted.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  std::filesystem::create_directory(FDir.File("locked"));
  Touch("locked/Vesk_a.log", 30 * DAY);
  Touch("locked/Vesk_b.log", 30 * DAY);
  ::chmod(FDir.File("locked").c_str(), 0555);
  EXPECT_NO_THROW(TQZOldLogsDeleter(FDir.Dir() + "locked/").Execute());
  EXPECT_TRUE(Exists("locked/Vesk_a.log"));
  EXPECT_TRUE(Exists("locked/Vesk_b.log"));
  ::chmod(FDir.File("locked").c_str(), 0755);
}

TEST_F(OldLogsTest, DeleteOldLogsCleansTheLogFolderInTheBackground) {
  Touch("Vesk_Server_old.log", 20 * DAY);
  Touch("Vesk_Server_recent.log", 3 * DAY);
  TQZLog log(FDir.Dir() + "Vesk_Server_current.log");
  log.DeleteOldLogs();  // returns without waiting for the thread
  // Polls for up to 500 * 10 ms, about five seconds, and stops as soon as the old file is gone.
  for (int i = 0; i < 500 && Exists("Vesk_Server_old.log"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Exists("Vesk_Server_old.log"));
  EXPECT_TRUE(Exists("Vesk_Server_recent.log"));
  EXPECT_TRUE(Exists("Vesk_Server_current.log"));
}
