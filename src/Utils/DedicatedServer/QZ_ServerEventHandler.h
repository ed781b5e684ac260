// The sink of every status text: one line on standard output behind a date-time prefix, and
// one entry in the process's log file.
#pragma once

#include <string>

#include "Platform/Format.h"

class TQZServerEventHandler {
 public:
  // Fixes ExeDir, creates the folder Logs there and the log file fLog, and logs
  // "Dedicated server event handler created". A failure leaves no log behind.
  TQZServerEventHandler();
  // Releases the log; nothing in the server destroys the handler.
  virtual ~TQZServerEventHandler();
  TQZServerEventHandler(const TQZServerEventHandler&) = delete;
  TQZServerEventHandler& operator=(const TQZServerEventHandler&) = delete;

  // The console line comes first, so it stands even when the log entry then fails. A log that
  // cannot be written ends nothing: the console goes on alone, one console line tells why
  // (LogFailingText), and the first entry that can be written again ends that state with
  // LOG_WRITABLE_AGAIN_TEXT, on the console and in the log.
  void ServerStatusMessage(const std::string& aData);
  // One entry in the log alone, under the same rule: a failure is told on the console once.
  void Log(const std::string& aText);

 private:
  bool FLogFailing = false;
};

// "Error: Log file cannot be written (<aReason>); status lines go to the console only".
std::string LogFailingText(const std::string& aReason);
constexpr const char* LOG_WRITABLE_AGAIN_TEXT = "Log file can be written again";

// The folder of an executable path with its trailing "/"; "/" for a path that is empty or
// not absolute.
std::string ExeFolderOf(const std::string& aExePath);
// "Vesk_Server_" + "yyyy-mm-d_hh-nn-ss-zzz" of aTime + ".log".
std::string LogFileName(TDateTime aTime);
// "yyyy-mm-dd hh-nn-ss " of aTime.
std::string ConsolePrefix(TDateTime aTime);
