#include "QZ_ServerEventHandler.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "Platform/Console.h"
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
  ConsoleWriteLn(ConsolePrefix(NowLocal()) + aData);
  fLog->AppendLog(aData);
}
