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
  // LOG_WRITABLE_AGAIN_TEXT, on the console and in the log. Once serving, a console that
  // cannot be written ends nothing either, the same way round: the log goes on alone
  // (ConsoleFailingText, CONSOLE_WRITABLE_AGAIN_TEXT). Before that it raises, so that a start
  // that nobody can see fails.
  void ServerStatusMessage(const std::string& aData);
  // One entry in the log alone, under the same rule: a failure is told on the console once.
  void Log(const std::string& aText);
  // The start-up is over: from now on the games go on whatever standard output does.
  void StartServing() { FServing = true; }

 private:
  // Writes one console line; false when standard output failed once serving.
  bool Console(const std::string& aLine);

  bool FLogFailing = false;
  bool FServing = false;
  bool FConsoleFailing = false;
};

// "Error: Log file cannot be written (<aReason>); status lines go to the console only".
std::string LogFailingText(const std::string& aReason);
constexpr const char* LOG_WRITABLE_AGAIN_TEXT = "Log file can be written again";
// "Error: Standard output cannot be written (<aReason>); status lines go to the log only".
std::string ConsoleFailingText(const std::string& aReason);
constexpr const char* CONSOLE_WRITABLE_AGAIN_TEXT = "Standard output can be written again";

// The folder of an executable path with its trailing "/"; "/" for a path that is empty or
// not absolute.
std::string ExeFolderOf(const std::string& aExePath);
// "Vesk_Server_" + "yyyy-mm-d_hh-nn-ss-zzz" of aTime + ".log".
std::string LogFileName(TDateTime aTime);
// "yyyy-mm-dd hh-nn-ss " of aTime.
std::string ConsolePrefix(TDateTime aTime);
