// The dedicated server program: start-up, the server loop with its settings watch, and the
// restart of the server object after any failure.
#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "Platform/Console.h"
#include "Platform/Exceptions.h"
#include "Platform/FileUtils.h"
#include "Platform/StackTrace.h"
#include "Platform/Memory.h"
#include "QZ_DedicatedServer.h"
#include "QZ_Defaults.h"
#include "QZ_Log.h"
#include "QZ_ServerEventHandler.h"
#include "QZ_Settings.h"
#include "QZ_Utils.h"

namespace {
// The run-time's exit status for a failure that nothing caught.
constexpr int UNHANDLED_EXCEPTION_EXIT_CODE = 217;
constexpr int64_t SETTINGS_CHECK_INTERVAL = 5000;  // milliseconds of the clock
constexpr long RESTART_PAUSE_MS = 5000;

// Process-wide objects. They live until the process ends and are never released: the process
// leaves only through _Exit or a signal, so no destructor (the settings' own save among them)
// runs at the end.
std::unique_ptr<TQZServerEventHandler> fEventHandler;
std::unique_ptr<TQZDedicatedServer> fDedicatedServer;
std::unique_ptr<TGameSettings> fSettings;
int32_t fSettingsLastModified = -1;
uint32_t fLastSettingsFileCheck = 0;

std::string SettingsPath() { return ExeDir + SETTINGS_FILE; }

void Status(const std::string& aText) { fEventHandler->ServerStatusMessage(aText); }

// A pause that resumes after an interruption, so the whole time passes.
void SleepMs(long aMilliseconds) {
  timespec remaining{aMilliseconds / 1000, (aMilliseconds % 1000) * 1000000};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

std::string ClassNameOf(const std::exception& e) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  const std::string result = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  return result;
}

// What a report shows of a failure: its class name, its message and the code addresses of its
// raise site and calling frames.
struct TFailure {
  std::string ClassName;
  std::string Message;
  std::vector<void*> Frames;
};

// The failure being handled; valid only inside a handler of std::exception.
TFailure CurrentFailure() {
  try {
    throw;
  } catch (const Exception& E) {
    return {E.ClassName(), E.Message(), E.Frames()};
  } catch (const EOutOfMemory& E) {
    return {E.ClassName(), E.what(), E.Frames()};
  } catch (const std::bad_alloc&) {
    // Refused without asking the handler (an array length beyond any memory): still the
    // run-time's out-of-memory failure, but nothing recorded where it was raised.
    return {"EOutOfMemory", "Out of memory", {}};
  } catch (const std::exception& e) {
    // The C++ library records no raise site, and the frames of this handler would pass for
    // one: the trace is left empty.
    return {ClassNameOf(e), e.what(), {}};
  }
}

std::string GetExceptionCallStack(const TFailure& aFailure) {
  std::string text = "*** STACKTRACE ***";
  for (const void* frame : aFailure.Frames) text += "\n" + BackTraceStr(frame);
  return text + "\n*** END STACKTRACE ***";
}

void RunTheServer() {
  const uint16_t announceInterval = RangeCheck<uint16_t>(fSettings->MasterAnnounceInterval());
  const uint16_t pingInterval = RangeCheck<uint16_t>(fSettings->PingInterval());
  const uint16_t kickTimeout = RangeCheck<uint16_t>(fSettings->AutoKickTimeout());
  const uint16_t maxRooms = RangeCheck<uint16_t>(fSettings->MaxRooms());

  fDedicatedServer = std::make_unique<TQZDedicatedServer>(maxRooms, kickTimeout, pingInterval, announceInterval,
                                                          fSettings->MasterServerAddress(),
                                                          fSettings->HTMLStatusFile(),
                                                          fSettings->ServerWelcomeMessage());
  fDedicatedServer->FOnMessage = [](const std::string& S) { fEventHandler->ServerStatusMessage(S); };
  fDedicatedServer->Start(fSettings->ServerName(), fSettings->ServerPort(), fSettings->AnnounceServer());

  // No pause of its own: the room server's poll, at most 1 ms, paces the loop.
  for (;;) {
    fDedicatedServer->UpdateState();

    const uint32_t TickCount = FakeGetTickCount();
    if (std::llabs(static_cast<int64_t>(TickCount) - static_cast<int64_t>(fLastSettingsFileCheck)) <
        SETTINGS_CHECK_INTERVAL)
      continue;
    fLastSettingsFileCheck = TickCount;
    if (FileAge(SettingsPath()) == fSettingsLastModified) continue;

    Status("Reloading updated settings from " + SettingsPath());
    // The reload's own log entry goes the way of the status lines: a log that cannot be written
    // must not restart the server, or the next server object would reload and fail again.
    fSettings->ReloadSettings([](const std::string& S) { fEventHandler->Log(S); });
    fSettingsLastModified = FileAge(SettingsPath());
    // The room limit and the port take effect only when a server object is next created.
    const uint16_t newAnnounceInterval = RangeCheck<uint16_t>(fSettings->MasterAnnounceInterval());
    const uint16_t newPingInterval = RangeCheck<uint16_t>(fSettings->PingInterval());
    const uint16_t newKickTimeout = RangeCheck<uint16_t>(fSettings->AutoKickTimeout());
    fDedicatedServer->UpdateSettings(fSettings->ServerName(), fSettings->AnnounceServer(), newKickTimeout,
                                     newPingInterval, newAnnounceInterval, fSettings->MasterServerAddress(),
                                     fSettings->HTMLStatusFile(), fSettings->ServerWelcomeMessage());
  }
}

void Restart(const TFailure& aFailure) {
  Status("EXCEPTION: " + aFailure.ClassName + ": " + aFailure.Message);
  Status(GetExceptionCallStack(aFailure));
  Status("Server restarting...");
  if (fDedicatedServer) {
    // Unassigned first, so that nothing reaches a half-destroyed object.
    const std::unique_ptr<TQZDedicatedServer> server = std::move(fDedicatedServer);
    server->Destroy();
  }
  Status("Sleeping for 5 seconds...");
  SleepMs(RESTART_PAUSE_MS);
}

[[noreturn]] void EndWithReport(const std::string& aReport) {
  try {
    ConsoleWriteLn(aReport);
  } catch (...) {
    // Standard output is gone as well: the exit status is all that is left to tell.
  }
  std::_Exit(UNHANDLED_EXCEPTION_EXIT_CODE);
}
}  // namespace

int main() {
  try {
    InstallOutOfMemoryHandler();
    MapLargeBuffersApart();
    fEventHandler = std::make_unique<TQZServerEventHandler>();

    ConsoleWriteLn(std::string("=========== Vesk Morvik ") + GAME_VERSION + " Dedicated Server ===========");
    ConsoleWriteLn("");
    ConsoleWriteLn("Log file: " + fLog->LogPath());
    ConsoleWriteLn("Settings file: " + SettingsPath());
    ConsoleWriteLn("");

    Status(std::string("Using protocol for clients running ") + NET_PROTOCOL_REVISON);
    fSettings = std::make_unique<TGameSettings>();
    fSettings->SaveSettings(true);
    fSettingsLastModified = FileAge(SettingsPath());
    fLastSettingsFileCheck = 0;
    // From here on a console that cannot be written costs no game; during the start it still
    // ends the process, which is all an operator who sees nothing can be told.
    fEventHandler->StartServing();

    for (;;) {
      try {
        RunTheServer();
      } catch (const std::exception&) {
        // The system's own failures and those of the C++ run-time alike (an allocation, a
        // thread that cannot start). A failure while this one is reported leaves the loop and
        // ends the process.
        Restart(CurrentFailure());
      }
    }
  } catch (const std::exception&) {
    const TFailure failure = CurrentFailure();
    EndWithReport(UnhandledExceptionReport(failure.ClassName, failure.Message, failure.Frames));
  } catch (...) {
    EndWithReport(UnhandledExceptionReport("Exception", "Unknown exception", {}));
  }
}
