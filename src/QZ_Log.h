// The log file: one timestamped, tab-separated entry per status line. The file is opened and
// closed for every entry, so others may read, move or remove it between entries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Format.h"

// Where the log reads the local date-time; tests put a scripted clock here.
using TLocalClock = std::function<TDateTime()>;

class TQZLog {
 public:
  // Creates the folder part of aPath with its parents, creates or empties the file and writes
  // the date block, the version entry and the column header.
  explicit TQZLog(const std::string& aPath, TLocalClock aClock = NowLocal);

  const std::string& LogPath() const { return FLogPath; }

  // A timed entry, preceded by the date block when the local date has changed.
  void AddLine(const std::string& aText);
  // An untimed entry: two tabs and the text.
  void AddLineNoTime(const std::string& aText);
  void AddToLog(const std::string& aText);

  void AppendLog(const std::string& aText);
  void AppendLog(const std::string& aText, int32_t Num);
  void AppendLog(const std::string& aText, float Num);
  void AppendLog(int32_t Num, const std::string& aText);
  void AppendLog(const std::string& aText, bool Res);
  void AppendLog(int32_t A, int32_t B);
  // A second text would otherwise be taken for the Boolean.
  void AppendLog(const std::string& aText, const char* aSecond) = delete;

  // When TestValue is false, logs "ASSERTION FAILED! Msg: " + aMessageText and raises
  // EAssertionFailed with that text.
  void AssertToLog(bool TestValue, const std::string& aMessageText);

  // Deletes, on a thread of its own, the log files of this log's folder that are more than
  // DEL_LOGS_OLDER_THAN days old; returns at once.
  void DeleteOldLogs();

 private:
  uint32_t TimeGet() const;

  TLocalClock FClock;
  std::string FLogPath;
  uint32_t FFirstTick;
  uint32_t FPreviousTick;
  TDateTime FPreviousDate = 0;
};

// The process's log; unset until the console event handler creates it.
extern std::unique_ptr<TQZLog> fLog;

// Deletes the files named "Vesk*.log" (case-sensitive) in FPathToLogs whose modification time
// lies more than DEL_LOGS_OLDER_THAN days from now, in either direction. Folders are never
// deleted, and nothing that fails is reported.
class TQZOldLogsDeleter {
 public:
  // Starts a clean-up of aPathToLogs (a folder with its trailing delimiter) on a detached
  // thread that owns the deleter and frees it when done; returns at once.
  static void Create(const std::string& aPathToLogs);

  explicit TQZOldLogsDeleter(std::string aPathToLogs, TLocalClock aClock = NowLocal);
  // The clean-up itself, on the calling thread.
  void Execute() const;

 private:
  std::string FPathToLogs;
  TLocalClock FClock;
};
