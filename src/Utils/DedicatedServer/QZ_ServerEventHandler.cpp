#include "QZ_ServerEventHandler.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "Platform/Console.h"
#include "Platform/Exceptions.h"
#include "QZ_Defaults.h"
#include "QZ_Log.h"

namespace {
std::string ReadExePath() {
  // The whole path, however long: a cut path would name another folder.
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0) return "";
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}
}  // namespace

std::string ExeFolderOf(const std::string& aExePath) {
  if (aExePath.empty() || aExePath[0] != '/') return "/";
  return aExePath.substr(0, aExePath.rfind('/') + 1);
}

std::string LogFileName(TDateTime aTime) {
  return "Vesk_Server_" + FormatDateTime("yyyy-mm-d_hh-nn-ss-zzz", aTime) + ".log";
}

std::string ConsolePrefix(TDateTime aTime) { return FormatDateTime("yyyy-mm-dd hh-nn-ss ", aTime); }

std::string LogFailingText(const std::string& aReason) {
  return "Error: Log file cannot be written (" + aReason + "); status lines go to the console only";
}

std::string ConsoleFailingText(const std::string& aReason) {
  return "Error: Standard output cannot be written (" + aReason + "); status lines go to the log only";
}

TQZServerEventHandler::TQZServerEventHandler() {
  ExeDir = ExeFolderOf(ReadExePath());
  // An existing folder, or one that cannot be made, shows only when the log is created.
  ::mkdir((ExeDir + "Logs").c_str(), 0777);
  fLog = std::make_unique<TQZLog>(ExeDir + "Logs" + "/" + LogFileName(NowLocal()));
  try {
    fLog->AppendLog("Dedicated server event handler created");
  } catch (...) {
    fLog.reset();
    throw;
  }
}

TQZServerEventHandler::~TQZServerEventHandler() { fLog.reset(); }

void TQZServerEventHandler::ServerStatusMessage(const std::string& aData) {
  const std::string prefix = ConsolePrefix(NowLocal());
  // A console that failed is tried with the line that ends the gap, so that it says why lines
  // are missing before it goes on.
  if (FConsoleFailing && Console(prefix + CONSOLE_WRITABLE_AGAIN_TEXT)) {
    FConsoleFailing = false;
    Log(CONSOLE_WRITABLE_AGAIN_TEXT);
  }
  if (!FConsoleFailing) Console(prefix + aData);
  Log(aData);
}

bool TQZServerEventHandler::Console(const std::string& aLine) {
  // Standard output on a full disk, or a file removed under it: once serving, the log still
  // has the line.
  try {
    ConsoleWriteLn(aLine);
    return true;
  } catch (const EInOutError& E) {
    if (!FServing) throw;
    if (FConsoleFailing) return false;
    FConsoleFailing = true;
    Log(ConsoleFailingText(E.Message()));
    return false;
  }
}

void TQZServerEventHandler::Log(const std::string& aText) {
  // A full disk, or a log file removed or made read-only, must not end the games: the console
  // already has the line. The file is never made anew; an operator may put it back.
  try {
    fLog->AppendLog(aText);
  } catch (const EInOutError& E) {
    if (FLogFailing) return;
    FLogFailing = true;
    Console(ConsolePrefix(NowLocal()) + LogFailingText(E.Message()));
    return;
  }
  if (!FLogFailing) return;
  FLogFailing = false;
  // Should this entry fail in turn, the state begins anew with its one line.
  ServerStatusMessage(LOG_WRITABLE_AGAIN_TEXT);
}
