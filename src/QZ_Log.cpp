#include "QZ_Log.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <system_error>
#include <thread>

#include "Platform/Exceptions.h"
#include "Platform/TextFile.h"
#include "QZ_Defaults.h"
#include "QZ_Utils.h"

std::unique_ptr<TQZLog> fLog;

namespace {
const char* const DATE_RULE = "================";
const char* const OLD_LOGS_PATTERN = "Vesk*.log";

// Up to and including the last path delimiter; empty when there is none.
std::string FolderPart(const std::string& aPath) {
  const size_t slash = aPath.rfind('/');
  return slash == std::string::npos ? std::string() : aPath.substr(0, slash + 1);
}
}  // namespace

TQZLog::TQZLog(const std::string& aPath, TLocalClock aClock)
    : FClock(std::move(aClock)), FLogPath(aPath) {
  FFirstTick = TimeGet();
  FPreviousTick = TimeGet();
  const std::string folder = FolderPart(aPath);
  if (folder.empty()) throw EInOutError("Cannot create empty directory");
  ForceDirectories(folder);
  TTextFile::Rewrite(FLogPath).Close();
  AddLine(std::string("Log is up and running. Game version: ") + GAME_VERSION);
  AddLine("Timestamp\tElapsed time\tDelta\tDescription");
}

uint32_t TQZLog::TimeGet() const { return TickCountOf(FClock()); }

void TQZLog::AddLine(const std::string& aText) {
  TTextFile file = TTextFile::Append(FLogPath);
  std::string entry;
  if (std::fabs(std::trunc(FPreviousDate) - std::trunc(FClock())) >= 1)
    entry = std::string(DATE_RULE) + "\nDate: " + FormatDateTime("yyyy/mm/dd", FClock()) + "\n" +
            DATE_RULE + "\n";
  entry += FormatDateTime("hh:nn:ss:zzz", FClock());
  // Readings are compared widened to signed 64-bit, so a wrap or a clock set back shows as a
  // negative time instead of a huge one.
  const int64_t elapsed = static_cast<int64_t>(TimeGet()) - static_cast<int64_t>(FFirstTick);
  entry += "\t" + FloatToStrGeneral(static_cast<long double>(elapsed) / 1000.0L) + "s";
  const int64_t delta = static_cast<int64_t>(TimeGet()) - static_cast<int64_t>(FPreviousTick);
  entry += "\t" + std::to_string(delta) + "ms\t" + aText + "\n";
  file.Write(entry);
  file.Close();
  FPreviousTick = TimeGet();
  FPreviousDate = FClock();
}

void TQZLog::AddLineNoTime(const std::string& aText) {
  TTextFile file = TTextFile::Append(FLogPath);
  file.Write("\t\t" + aText + "\n");
  file.Close();
}

void TQZLog::AddToLog(const std::string& aText) { AddLineNoTime(aText); }

void TQZLog::AppendLog(const std::string& aText) { AddLine(aText); }

void TQZLog::AppendLog(const std::string& aText, int32_t Num) {
  AddLine(aText + " " + std::to_string(Num));
}

void TQZLog::AppendLog(const std::string& aText, float Num) {
  AddLine(aText + " " + FloatToStrGeneral(Num));
}

void TQZLog::AppendLog(int32_t Num, const std::string& aText) {
  AddLine(std::to_string(Num) + " " + aText);
}

void TQZLog::AppendLog(const std::string& aText, bool Res) {
  AddLine(aText + " ... " + (Res ? "done" : "fail"));
}

void TQZLog::AppendLog(int32_t A, int32_t B) {
  AddLine(std::to_string(A) + " : " + std::to_string(B));
}

void TQZLog::AssertToLog(bool TestValue, const std::string& aMessageText) {
  if (TestValue) return;
  const std::string text = "ASSERTION FAILED! Msg: " + aMessageText;
  AddLine(text);
  QZ_ASSERT(false, text);
}

void TQZLog::DeleteOldLogs() { TQZOldLogsDeleter::Create(FolderPart(FLogPath)); }

void TQZOldLogsDeleter::Create(const std::string& aPathToLogs) {
  auto deleter = std::make_unique<TQZOldLogsDeleter>(aPathToLogs);
  try {
    // The thread owns the deleter from its first instruction on, so its body never sees a
    // half-made object, and frees it when the body ends.
    std::thread([owned = std::move(deleter)] {
      try {
        owned->Execute();
      } catch (...) {
        // A failing clean-up just ends; nothing waits for it.
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the clean-up is skipped like any other failed deletion.
  }
}

TQZOldLogsDeleter::TQZOldLogsDeleter(std::string aPathToLogs, TLocalClock aClock)
    : FPathToLogs(std::move(aPathToLogs)), FClock(std::move(aClock)) {}

void TQZOldLogsDeleter::Execute() const {
  DIR* listing = ::opendir(FPathToLogs.c_str());
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || ::fnmatch(OLD_LOGS_PATTERN, name.c_str(), 0) != 0) continue;
    const std::string path = FPathToLogs + name;
    // lstat: a link is judged and removed as itself, never followed out of the folder.
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    const TDateTime modified = UnixToLocalDateTime(info.st_mtim.tv_sec, info.st_mtim.tv_nsec / 1000,
                                                   ProcessStartUtcOffset());
    if (std::fabs(FClock() - modified) > DEL_LOGS_OLDER_THAN) ::unlink(path.c_str());
  }
  ::closedir(listing);
}
