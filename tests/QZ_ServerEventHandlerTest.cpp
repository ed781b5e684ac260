#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "Platform/Exceptions.h"
#include "Platform/Format.h"
#include "QZ_Defaults.h"
#include "QZ_Log.h"
#include "QZ_ServerEventHandler.h"
#include "TempDir.h"
#include "TextShape.h"

namespace {
// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Sends standard output to a file for the lifetime of the object.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& aPath) : FPath(aPath) {
    // Empties the stdio buffer first; text printed before the capture would otherwise end up in
    // the file.
    std::fflush(stdout);
    // A second descriptor for the real output, needed to switch back later.
    FSaved = ::dup(STDOUT_FILENO);
    const int fd = ::open(aPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { Restore(); }
  // Ends the capture before reading, so later output goes to the real destination again.
  std::string Text() {
    Restore();
    return ReadAll(FPath);
  }

 private:
  void Restore() {
    if (FSaved < 0) return;
    ::dup2(FSaved, STDOUT_FILENO);
    ::close(FSaved);
    // Marks the output as restored. The destructor calls Restore again after Text, and must not
    // use the closed descriptor.
    FSaved = -1;
  }
  std::string FPath;
  int FSaved = -1;
};

// Handlers of tests in other processes make their logs in the same folder, named after the
// millisecond: one handler at a time, so that no two share a file.
class HandlerLock {
 public:
  HandlerLock() {
    const std::string path =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/event-handler-test.lock";
    FFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (FFd >= 0) ::flock(FFd, LOCK_EX);
  }
  ~HandlerLock() {
    if (FFd >= 0) ::close(FFd);
  }
  HandlerLock(const HandlerLock&) = delete;
  HandlerLock& operator=(const HandlerLock&) = delete;

 private:
  int FFd = -1;
};

// aConsole holds exactly aTexts, in order, each behind the console prefix; a text of several
// lines carries the prefix only before its first.
void ExpectConsoleLines(const std::string& aConsole, const std::vector<std::string>& aTexts) {
  size_t at = 0;
  for (const std::string& text : aTexts) {
    ASSERT_GE(aConsole.size(), at + CONSOLE_PREFIX_SHAPE.size() + text.size()) << aConsole;
    EXPECT_TRUE(HasShape(aConsole.substr(at, CONSOLE_PREFIX_SHAPE.size()), CONSOLE_PREFIX_SHAPE)) << aConsole;
    at += CONSOLE_PREFIX_SHAPE.size();
    EXPECT_EQ(aConsole.substr(at, text.size()), text);
    at += text.size();
  }
  EXPECT_EQ(at, aConsole.size());
}

// From aFrom on, aLog holds exactly aTexts as entries, each behind its three time columns.
void ExpectLogEntries(const std::string& aLog, size_t aFrom, const std::vector<std::string>& aTexts) {
  for (const std::string& text : aTexts) {
    for (int tab = 0; tab < 3; ++tab) {
      aFrom = aLog.find('\t', aFrom);
      ASSERT_NE(aFrom, std::string::npos) << aLog;
      ++aFrom;
    }
    EXPECT_EQ(aLog.substr(aFrom, text.size()), text);
    aFrom += text.size();
  }
  EXPECT_EQ(aFrom, aLog.size()) << aLog;
}
}  // namespace

// The folder is the part up to and including the last slash. Without any slash the result is "/",
// not an empty string.
TEST(ServerEventHandler, ExeFolderKeepsItsTrailingDelimiter) {
  const struct {
    const char* path;
    const char* folder;
  } cases[] = {
      {"/opt/server/Vesk_DedicatedServer", "/opt/server/"},
      {"/Vesk_DedicatedServer", "/"},
      {"/a b/c/", "/a b/c/"},
      {"", "/"},
      {"relative/Vesk_DedicatedServer", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExeFolderOf(c.path), c.folder) << c.path;
}

TEST(ServerEventHandler, LogNameHasNoLeadingZeroInTheDayButTheConsolePrefixHas) {
  // The fields are year, month, day, hour, minute, second and millisecond. In the log name only
  // the day is unpadded: 5 stays "5", while 45 milliseconds become "045". The console prefix drops
  // the milliseconds and ends in a space.
  const TDateTime t = EncodeDateTime({2011, 3, 5, 9, 3, 7, 45});
  EXPECT_EQ(LogFileName(t), "Vesk_Server_2011-03-5_09-03-07-045.log");
  EXPECT_EQ(ConsolePrefix(t), "2011-03-05 09-03-07 ");
  const TDateTime late = EncodeDateTime({2024, 12, 31, 23, 59, 59, 999});
  EXPECT_EQ(LogFileName(late), "Vesk_Server_2024-12-31_23-59-59-999.log");
  EXPECT_EQ(ConsolePrefix(late), "2024-12-31 23-59-59 ");
}

TEST(ServerEventHandler, WritesEachTextAsOnePrefixedLineAndOneLogEntry) {
  const HandlerLock lock;
  const std::string savedExeDir = ExeDir;
  TempDir out;
  std::string logPath, console;
  {
    TQZServerEventHandler handler;
    EXPECT_EQ(ExeDir, std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/");
    logPath = fLog->LogPath();
    EXPECT_EQ(std::filesystem::path(logPath).parent_path().string() + "/", ExeDir + "Logs/");
    const std::string name = std::filesystem::path(logPath).filename().string();
    EXPECT_TRUE(HasShape(name, "Vesk_Server_####-##-#_##-##-##-###.log") ||
                HasShape(name, "Vesk_Server_####-##-##_##-##-##-###.log"))
        << name;
    StdoutCapture capture(out.File("stdout"));
    handler.ServerStatusMessage("Server: Listening on port 56789");
    handler.ServerStatusMessage("");
    handler.ServerStatusMessage("*** STACKTRACE ***\n  $0000000000401000\n*** END STACKTRACE ***");
    console = capture.Text();
  }
  EXPECT_EQ(fLog, nullptr);
  const std::string log = ReadAll(logPath);
  std::error_code ec;
  std::filesystem::remove(logPath, ec);
  std::filesystem::remove(ExeDir + "Logs", ec);  // only when nothing else is in it
  ExeDir = savedExeDir;

  // Every line of the console begins with the prefix, except the later lines of a text.
  ExpectConsoleLines(console, {"Server: Listening on port 56789\n", "\n",
                               "*** STACKTRACE ***\n  $0000000000401000\n*** END STACKTRACE ***\n"});
  // The log holds each text as one entry behind its three time columns.
  size_t from = log.find("\tDedicated server event handler created\n");
  ASSERT_NE(from, std::string::npos) << log;
  from = log.rfind('\n', from);
  from = from == std::string::npos ? 0 : from + 1;
  ExpectLogEntries(log, from,
                   {"Dedicated server event handler created\n", "Server: Listening on port 56789\n", "\n",
                    "*** STACKTRACE ***\n  $0000000000401000\n*** END STACKTRACE ***\n"});
}

namespace {
// Runs aBody with a new handler whose standard output goes to a file, and returns that output.
// The log folder goes afterwards when nothing else is in it.
std::string WithHandler(const std::function<void(TQZServerEventHandler&, const std::string& aLogPath)>& aBody) {
  const HandlerLock lock;
  const std::string savedExeDir = ExeDir;
  TempDir out;
  std::string console;
  {
    TQZServerEventHandler handler;
    const std::string logPath = fLog->LogPath();
    StdoutCapture capture(out.File("stdout"));
    aBody(handler, logPath);
    console = capture.Text();
  }
  std::error_code ec;
  std::filesystem::remove(ExeDir + "Logs", ec);
  ExeDir = savedExeDir;
  return console;
}
}  // namespace

// A log file that is gone leaves the console alone: one line says so, the server's lines go on,
// and the first entry that can be written again ends that state with one more line. Each
// outage is told once.
TEST(ServerEventHandler, ALogThatCannotBeWrittenLeavesTheConsoleAloneUntilAnEntryCanBeWrittenAgain) {
  std::string logPath, log;
  const std::string console = WithHandler([&](TQZServerEventHandler& handler, const std::string& aLogPath) {
    logPath = aLogPath;
    std::filesystem::remove(logPath);
    handler.ServerStatusMessage("one");
    handler.ServerStatusMessage("two");
    std::ofstream(logPath).close();  // an operator puts an empty file back
    handler.ServerStatusMessage("three");
    handler.ServerStatusMessage("four");
    log = ReadAll(logPath);
    std::filesystem::remove(logPath);
    handler.ServerStatusMessage("five");
    handler.ServerStatusMessage("six");
  });

  const std::string failing = LogFailingText("File not found") + "\n";
  ExpectConsoleLines(console, {"one\n", failing, "two\n", "three\n", LOG_WRITABLE_AGAIN_TEXT + std::string("\n"),
                               "four\n", "five\n", failing, "six\n"});
  EXPECT_EQ(LogFailingText("Disk Full"),
            "Error: Log file cannot be written (Disk Full); status lines go to the console only");
  // The file put back holds what came after, behind the time columns; the server never made it.
  ExpectLogEntries(log, 0, {"three\n", "Log file can be written again\n", "four\n"});
  EXPECT_FALSE(std::filesystem::exists(logPath));
}

// Standard output that cannot be written stops a start, which nobody could watch otherwise;
// once serving, it ends nothing: the log goes on alone and says once why, and the first console
// line that can be written again is the one that says so, on the console and in the log.
TEST(ServerEventHandler, OnceServingAConsoleThatCannotBeWrittenLeavesTheLogAlone) {
  std::string log;
  const std::string console = WithHandler([&](TQZServerEventHandler& handler, const std::string& aLogPath) {
    handler.ServerStatusMessage("one");
    {
      StdoutCapture full("/dev/full");
      EXPECT_THROW(handler.ServerStatusMessage("starting"), EInOutError);
      handler.StartServing();
      handler.ServerStatusMessage("two");
      handler.ServerStatusMessage("three");
    }
    handler.ServerStatusMessage("four");
    log = ReadAll(aLogPath);
    std::filesystem::remove(aLogPath);
  });

  ExpectConsoleLines(console, {"one\n", CONSOLE_WRITABLE_AGAIN_TEXT + std::string("\n"), "four\n"});
  const size_t from = log.rfind('\n', log.find("\tone\n")) + 1;
  ExpectLogEntries(log, from,
                   {"one\n", ConsoleFailingText("Disk Full") + "\n", "two\n", "three\n",
                    CONSOLE_WRITABLE_AGAIN_TEXT + std::string("\n"), "four\n"});
}
