#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DefaultSettings.h"
#include "HttpTestServer.h"
#include "QZ_NetworkTypes.h"
#include "ServerProcess.h"
#include "TextShape.h"

namespace fs = std::filesystem;

namespace {
constexpr uint8_t Kind(TQZMessageKind aKind) { return static_cast<uint8_t>(aKind); }

std::vector<std::string> LinesOf(const std::string& aText) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < aText.size()) {
    const size_t end = aText.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(aText.substr(start));
      break;
    }
    lines.push_back(aText.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The console line of a status text: the date-time prefix, then exactly aText.
bool IsStatusLine(const std::string& aLine, const std::string& aText) {
  return aLine.size() == CONSOLE_PREFIX_SHAPE.size() + aText.size() &&
         HasShape(aLine.substr(0, CONSOLE_PREFIX_SHAPE.size()), CONSOLE_PREFIX_SHAPE) &&
         aLine.compare(CONSOLE_PREFIX_SHAPE.size(), std::string::npos, aText) == 0;
}

// Checks the lines of one failure report starting at aLines[aAt]; returns the index after it.
size_t ExpectReport(const std::vector<std::string>& aLines, size_t aAt, const std::string& aFailure,
                    bool aServerDestroyed) {
  EXPECT_TRUE(IsStatusLine(aLines.at(aAt++), "EXCEPTION: " + aFailure)) << aLines[aAt - 1];
  EXPECT_TRUE(IsStatusLine(aLines.at(aAt++), "*** STACKTRACE ***")) << aLines[aAt - 1];
  size_t frames = 0;
  while (aAt < aLines.size() && aLines[aAt].rfind("  $", 0) == 0) {
    EXPECT_TRUE(HasShape(aLines[aAt].substr(0, ADDRESS_SHAPE.size()), ADDRESS_SHAPE)) << aLines[aAt];
    ++frames;
    ++aAt;
  }
  EXPECT_GE(frames, 2u);
  EXPECT_LE(frames, 17u);
  EXPECT_EQ(aLines.at(aAt++), "*** END STACKTRACE ***");
  EXPECT_TRUE(IsStatusLine(aLines.at(aAt++), "Server restarting...")) << aLines[aAt - 1];
  if (aServerDestroyed) {
    EXPECT_TRUE(IsStatusLine(aLines.at(aAt++), "Server destroyed")) << aLines[aAt - 1];
  }
  EXPECT_TRUE(IsStatusLine(aLines.at(aAt++), "Sleeping for 5 seconds...")) << aLines[aAt - 1];
  return aAt;
}

class ServerE2E : public testing::Test {
 protected:
  // A settings file for a server on its own free port that announces nowhere.
  void Configure(const std::string& aServerKeys = "") {
    Port = FreeLoopbackPort();
    Dir.Write("Vesk_Morvik_Settings.ini",
              "[Server]\nServerPort=" + std::to_string(Port) + "\nAnnounceDedicatedServer=0\n" + aServerKeys);
  }
  // The same failure reported twice, its reports about 5 seconds apart, each followed by the
  // pause; returns the console lines.
  std::vector<std::string> ReportedTwice(const std::string& aFailure) {
    const std::string line = "EXCEPTION: " + aFailure + "\n";
    EXPECT_TRUE(Server.WaitForConsole(line, 10)) << Server.Console();
    const auto first = Clock::now();
    EXPECT_TRUE(Server.WaitForConsole(line, 10, 2)) << Server.Console();
    const double apart = std::chrono::duration<double>(Clock::now() - first).count();
    EXPECT_GT(apart, 4.5);
    EXPECT_LT(apart, 9.0);
    EXPECT_TRUE(Server.WaitForConsole("Sleeping for 5 seconds...\n", 5, 2));
    return LinesOf(Server.Console());
  }
  std::string Listening() const { return "Server: Listening on port " + std::to_string(Port) + "\n"; }
  // The console line of a status text comes before its log entry: wait for the entry too.
  bool WaitForLog(const std::string& aText, double aSeconds) {
    return Server.WaitUntil([&] {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(Dir.File("Logs"), ec))
        if (Dir.Read("Logs/" + entry.path().filename().string()).find(aText) != std::string::npos) return true;
      return false;
    }, aSeconds);
  }

  TempDir Dir;
  ServerProcess Server{Dir};
  uint16_t Port = 0;
};
}  // namespace

TEST_F(ServerE2E, FirstStartInAnEmptyFolder) {
  // A network of its own, so that the default announcement to the unconfigured master
  // server cannot leave the machine; nothing here needs to reach the server.
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "unshare -n is not available";
  Server.Start({"unshare", "-n"});
  ASSERT_TRUE(Server.WaitForConsole("Server: Listening on port 56789\n", 10)) << Server.Console();
  ASSERT_TRUE(WaitForLog("\tServer: Listening on port 56789\n", 5));

  const std::vector<std::string> lines = LinesOf(Server.Console());
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "=========== Vesk Morvik Quennet TEST SERVER r3728 Dedicated Server ===========");
  EXPECT_EQ(lines[1], "");
  ASSERT_EQ(lines[2].rfind("Log file: " + Dir.Dir() + "Logs/Vesk_Server_", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "Settings file: " + Dir.Dir() + "Vesk_Morvik_Settings.ini");
  EXPECT_EQ(lines[4], "");
  EXPECT_TRUE(IsStatusLine(lines[5], "Using protocol for clients running r3392")) << lines[5];
  EXPECT_TRUE(IsStatusLine(lines[6], "Server: Listening on port 56789")) << lines[6];

  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(Dir.File("Logs"))) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(lines[2], "Log file: " + logs[0].string());
  const std::string name = logs[0].filename().string();
  EXPECT_TRUE(HasShape(name, "Vesk_Server_####-##-#_##-##-##-###.log") ||
              HasShape(name, "Vesk_Server_####-##-##_##-##-##-###.log"))
      << name;
  const std::vector<std::string> log = LinesOf(Dir.Read("Logs/" + name));
  ASSERT_GE(log.size(), 9u);
  EXPECT_EQ(log[0], "================");
  EXPECT_TRUE(HasShape(log[1], "Date: ####-##-##")) << log[1];
  EXPECT_EQ(log[2], "================");
  const char* const entries[] = {"Log is up and running. Game version: Quennet TEST SERVER r3728",
                                 "Timestamp\tElapsed time\tDelta\tDescription",
                                 "Dedicated server event handler created",
                                 "Using protocol for clients running r3392",
                                 "Game settings loaded from Vesk_Morvik_Settings.ini",
                                 "Server: Listening on port 56789"};
  for (size_t i = 0; i < std::size(entries); ++i) {
    const std::string& line = log[3 + i];
    size_t text = 0;
    for (int tab = 0; tab < 3; ++tab) text = line.find('\t', text) + 1;
    EXPECT_EQ(line.substr(text), entries[i]);
  }
  EXPECT_EQ(Dir.Read("Vesk_Morvik_Settings.ini"), DEFAULT_SETTINGS_FILE);
}

TEST_F(ServerE2E, EditedSettingsReachConnectedClientsAndTheMasterServer) {
  HttpTestServer master;
  ASSERT_TRUE(master.Bound());
  Configure();
  const std::string settings = "[Server]\nServerPort=" + std::to_string(Port) +
                               "\nAnnounceDedicatedServer=1\nMasterServerAddressNew=" + master.BaseURL() + "/\n";
  Dir.Write("Vesk_Morvik_Settings.ini", settings);
  Server.Start();
  const auto pump = [&] { master.Service(0); };
  ASSERT_TRUE(Server.WaitForConsole(Listening(), 10, 1, pump)) << Server.Console();
  const auto requests = [&] {
    size_t n = 0;
    for (size_t i = 0; i < master.Count(); ++i) n += master.At(i).HasRequest();
    return n;
  };
  const std::string query = "&port=" + std::to_string(Port) + "&playercount=0&ttl=200&rev=r3392&coderev=r3728";
  ASSERT_TRUE(Server.WaitUntil([&] { return requests() >= 1; }, 5, pump));
  EXPECT_EQ(master.At(0).Received.substr(0, master.At(0).Received.find("\r\n")),
            "GET /serveradd.php?name=Vesk%20Morvik%20Server" + query + " HTTP/1.1");
  master.At(0).Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK");

  GameClient a(Port), b(Port);
  ASSERT_TRUE(a.Connected() && b.Connected());
  Packet p;
  for (GameClient* c : {&a, &b}) {
    ASSERT_TRUE(c->WaitFor(Kind(TQZMessageKind::mk_ServerName), p, 5));
    EXPECT_EQ(p.Text(), "Vesk Morvik Server");
  }

  // A new name, saved with a modification time that differs from the one remembered.
  const fs::path file = Dir.File("Vesk_Morvik_Settings.ini");
  const auto before = fs::last_write_time(file);
  std::string edited = Dir.Read("Vesk_Morvik_Settings.ini");
  edited.replace(edited.find("ServerName=Vesk Morvik Server"), 29, "ServerName=Edited Name");
  Dir.Write("Vesk_Morvik_Settings.ini", edited);
  fs::last_write_time(file, before + std::chrono::seconds(2));

  ASSERT_TRUE(Server.WaitForConsole("Reloading updated settings from " + file.string() + "\n", 12, 1, pump))
      << Server.Console();
  for (GameClient* c : {&a, &b}) {
    ASSERT_TRUE(c->WaitFor(Kind(TQZMessageKind::mk_ServerName), p, 5));
    EXPECT_EQ(p.Sender, NET_ADDRESS_SERVER);
    EXPECT_EQ(p.Text(), "Edited Name");
  }
  ASSERT_TRUE(Server.WaitUntil([&] { return requests() >= 2; }, 5, pump));
  EXPECT_EQ(master.At(1).Received.substr(0, master.At(1).Received.find("\r\n")),
            "GET /serveradd.php?name=Edited%20Name" + query + " HTTP/1.1");
  EXPECT_EQ(Dir.Read("Vesk_Morvik_Settings.ini"), edited);  // the watch never writes the file
}

TEST_F(ServerE2E, PortInUseIsReportedEveryFiveSecondsUntilItIsFree) {
  Configure();
  PortHolder holder(Port);
  ASSERT_TRUE(holder.Bound());
  Server.Start();
  const std::vector<std::string> lines = ReportedTwice("Exception: Server failed to start");
  ASSERT_FALSE(HasFailure());
  size_t at = 0;
  for (int report = 0; report < 2; ++report) {
    while (at < lines.size() && lines[at].find("EXCEPTION: ") == std::string::npos) ++at;
    ASSERT_LT(at, lines.size());
    at = ExpectReport(lines, at, "Exception: Server failed to start", true);
  }
  EXPECT_EQ(Server.Console().find(Listening()), std::string::npos);

  holder.Release();
  ASSERT_TRUE(Server.WaitForConsole(Listening(), 8)) << Server.Console();
  GameClient client(Port);
  Packet p;
  ASSERT_TRUE(client.WaitFor(Kind(TQZMessageKind::mk_GameVersion), p, 5));
  EXPECT_EQ(p.Text(), "r3392");
}

TEST_F(ServerE2E, RoomLimitBeyondSixteenBitsFailsEveryCreation) {
  Configure("MaxRooms=70000\n");
  Server.Start();
  const std::vector<std::string> lines = ReportedTwice("ERangeError: Range check error");
  ASSERT_FALSE(HasFailure());
  ASSERT_GE(lines.size(), 6u);
  EXPECT_TRUE(IsStatusLine(lines[5], "Using protocol for clients running r3392"));
  size_t at = ExpectReport(lines, 6, "ERangeError: Range check error", false);
  ExpectReport(lines, at, "ERangeError: Range check error", false);
  EXPECT_EQ(Server.Console().find("Server destroyed"), std::string::npos);
  EXPECT_EQ(Server.Console().find("Listening"), std::string::npos);
  EXPECT_NE(Dir.Read("Vesk_Morvik_Settings.ini").find("\nMaxRooms=70000\n"), std::string::npos);
}

TEST_F(ServerE2E, LogFolderRemovedWhileRunningEndsTheProcessWithStatus217) {
  Configure();
  Server.Start();
  ASSERT_TRUE(Server.WaitForConsole(Listening(), 10)) << Server.Console();
  ASSERT_TRUE(WaitForLog("\t" + Listening(), 5));
  fs::remove_all(Dir.File("Logs"));

  GameClient client(Port);
  Packet p;
  ASSERT_TRUE(client.WaitFor(Kind(TQZMessageKind::mk_IndexOnServer), p, 5));
  client.Send(p.Number(), NET_ADDRESS_SERVER, GameClient::NumberPayload(Kind(TQZMessageKind::mk_JoinRoom), 0));

  ASSERT_TRUE(Server.WaitForExit(10)) << Server.Console();
  ASSERT_TRUE(WIFEXITED(Server.Status()));
  EXPECT_EQ(WEXITSTATUS(Server.Status()), 217);

  // The status text reached the console before its log entry failed; the report of that
  // failure did too, then its own log entry failed and nothing caught that.
  const std::string console = Server.Console();
  const size_t listening = console.find(Listening());
  ASSERT_NE(listening, std::string::npos);
  const std::vector<std::string> lines = LinesOf(console.substr(listening + Listening().size()));
  ASSERT_GE(lines.size(), 4u) << console;
  EXPECT_TRUE(IsStatusLine(lines[0], "Server: Client " + std::to_string(p.Number()) + " has connected to room 0"))
      << lines[0];
  EXPECT_TRUE(IsStatusLine(lines[1], "EXCEPTION: EInOutError: File not found")) << lines[1];
  EXPECT_TRUE(HasShape(lines[2], "An unhandled exception occurred at $%%%%%%%%%%%%%%%%:")) << lines[2];
  EXPECT_EQ(lines[3], "EInOutError: File not found");
  size_t at = 4;
  while (at < lines.size() && lines[at].rfind("  $", 0) == 0) ++at;
  EXPECT_GE(at, 6u);
  EXPECT_EQ(at, lines.size() - 1);
  EXPECT_EQ(lines.back(), "");
  EXPECT_EQ(console.substr(console.size() - 2), "\n\n");
  EXPECT_EQ(console.find("*** STACKTRACE ***"), std::string::npos);
}

TEST_F(ServerE2E, TerminationSignalEndsItAtOnce) {
  Configure();
  Server.Start();
  ASSERT_TRUE(Server.WaitForConsole(Listening(), 10)) << Server.Console();
  const std::string before = Server.Console();
  ::kill(Server.Pid(), SIGTERM);
  ASSERT_TRUE(Server.WaitForExit(2));
  ASSERT_TRUE(WIFSIGNALED(Server.Status()));
  EXPECT_EQ(WTERMSIG(Server.Status()), SIGTERM);
  EXPECT_EQ(Server.Console(), before);  // no status text on the way out
}
