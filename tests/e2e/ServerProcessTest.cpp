#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "DefaultSettings.h"
#include "HttpTestServer.h"
#include "Payload.h"
#include "QZ_NetServer.h"
#include "QZ_ServerEventHandler.h"
#include "QZ_CommonClasses.h"
#include "QZ_NetworkTypes.h"
#include "ServerProcess.h"
#include "TestMount.h"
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
// aMinFrames and aMaxFrames bound the number of address lines of its stack trace.
size_t ExpectReport(const std::vector<std::string>& aLines, size_t aAt, const std::string& aFailure,
                    bool aServerDestroyed, size_t aMinFrames = 2, size_t aMaxFrames = 17) {
  EXPECT_TRUE(IsStatusLine(aLines.at(aAt++), "EXCEPTION: " + aFailure)) << aLines[aAt - 1];
  EXPECT_TRUE(IsStatusLine(aLines.at(aAt++), "*** STACKTRACE ***")) << aLines[aAt - 1];
  size_t frames = 0;
  while (aAt < aLines.size() && aLines[aAt].rfind("  $", 0) == 0) {
    EXPECT_TRUE(HasShape(aLines[aAt].substr(0, ADDRESS_SHAPE.size()), ADDRESS_SHAPE)) << aLines[aAt];
    ++frames;
    ++aAt;
  }
  EXPECT_GE(frames, aMinFrames);
  EXPECT_LE(frames, aMaxFrames);
  EXPECT_EQ(aLines.at(aAt++), "*** END STACKTRACE ***");
  EXPECT_TRUE(IsStatusLine(aLines.at(aAt++), "Server restarting...")) << aLines[aAt - 1];
  if (aServerDestroyed) {
    EXPECT_TRUE(IsStatusLine(aLines.at(aAt++), "Server destroyed")) << aLines[aAt - 1];
  }
  EXPECT_TRUE(IsStatusLine(aLines.at(aAt++), "Sleeping for 5 seconds...")) << aLines[aAt - 1];
  return aAt;
}

class ServerE2E : public testing::Test {
 public:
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
  // Everything in the log folder; empty when there is none.
  std::string LogText() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Dir.File("Logs"), ec))
      text += Dir.Read("Logs/" + entry.path().filename().string());
    return text;
  }
  // The console line of a status text comes before its log entry: wait for the entry too.
  bool WaitForLog(const std::string& aText, double aSeconds) {
    return Server.WaitUntil([&] { return LogText().find(aText) != std::string::npos; }, aSeconds);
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
  // A new port and room limit wait for the next server object; this one keeps its own.
  const std::string portLine = "ServerPort=" + std::to_string(Port);
  edited.replace(edited.find(portLine), portLine.size(), "ServerPort=" + std::to_string(FreeLoopbackPort()));
  edited.replace(edited.find("MaxRooms=16"), 11, "MaxRooms=70000");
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
  GameClient late(Port);
  ASSERT_TRUE(late.Connected());
  ASSERT_TRUE(late.WaitFor(Kind(TQZMessageKind::mk_ServerName), p, 5));
  EXPECT_EQ(p.Text(), "Edited Name");
  EXPECT_EQ(ServerProcess::Occurrences(Server.Console(), "Listening on port"), 1u);

  // Saving the file unchanged is a change of its time alone: it reloads and announces again.
  master.At(1).Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK");
  fs::last_write_time(file, before + std::chrono::seconds(4));
  const std::string reloading = "Reloading updated settings from " + file.string() + "\n";
  ASSERT_TRUE(Server.WaitForConsole(reloading, 12, 2, pump)) << Server.Console();
  ASSERT_TRUE(Server.WaitUntil([&] { return requests() >= 3; }, 5, pump));
  EXPECT_EQ(master.At(2).Received.substr(0, master.At(2).Received.find("\r\n")),
            "GET /serveradd.php?name=Edited%20Name" + query + " HTTP/1.1");
  EXPECT_EQ(Server.Console().find("EXCEPTION: "), std::string::npos) << Server.Console();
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

namespace {
// One timed log entry: the time of day, the seconds since the start, the milliseconds since the
// entry before, then the text.
bool IsLogEntry(const std::string& aLine) {
  const size_t elapsed = aLine.find('\t'), delta = aLine.find('\t', elapsed + 1),
               text = aLine.find('\t', delta + 1);
  if (elapsed != 12 || !HasShape(aLine.substr(0, 12), "##:##:##:###") || text == std::string::npos) return false;
  const std::string seconds = aLine.substr(elapsed + 1, delta - elapsed - 1);
  const std::string ms = aLine.substr(delta + 1, text - delta - 1);
  return seconds.size() >= 2 && seconds.back() == 's' &&
         seconds.find_first_not_of("-0123456789.") == seconds.size() - 1 && ms.size() >= 3 &&
         ms.compare(ms.size() - 2, 2, "ms") == 0 && ms.find_first_not_of("-0123456789") == ms.size() - 2;
}

// A log that cannot be written ends no game: the status lines stay on the console, the members
// of a room go on relaying, the console says once why the log is left out (aReason), and the
// first entry that can be written again says so on the console and in the log. aBreak makes
// the log unwritable, aMend lets it be written again; the server never makes the file itself.
void ExpectServingThroughALogOutage(ServerE2E& aTest, const std::string& aReason,
                                    const std::function<void(const std::string&)>& aBreak,
                                    const std::function<void(const std::string&)>& aMend) {
  ServerProcess& server = aTest.Server;
  const uint16_t port = aTest.Port;
  server.Start();
  ASSERT_TRUE(server.WaitForConsole(aTest.Listening(), 10)) << server.Console();
  const std::vector<std::string> banner = LinesOf(server.Console());
  ASSERT_EQ(banner.at(2).rfind("Log file: ", 0), 0u);
  const std::string logPath = banner[2].substr(10);

  std::vector<std::unique_ptr<GameClient>> members;
  std::vector<int32_t> handles;
  const auto join = [&] {
    members.push_back(std::make_unique<GameClient>(port));
    Packet p;
    ASSERT_TRUE(members.back()->WaitFor(Kind(TQZMessageKind::mk_IndexOnServer), p, 5));
    handles.push_back(p.Number());
    members.back()->Send(p.Number(), NET_ADDRESS_SERVER, GameClient::NumberPayload(Kind(TQZMessageKind::mk_JoinRoom), 0));
    ASSERT_TRUE(members.back()->WaitFor(Kind(TQZMessageKind::mk_ConnectedToRoom), p, 5));
  };
  const auto connected = [&](size_t aMember) {
    return "Server: Client " + std::to_string(handles.at(aMember)) + " has connected to room 0";
  };
  join();
  join();

  aBreak(logPath);
  // Joins until an entry fails: at once for a file that is gone, where a disk fills at the
  // first entry that does not fit in the pages the log holds.
  for (int round = 0; round < 400 && ServerProcess::Occurrences(server.Console(), LogFailingText(aReason)) == 0; ++round)
    join();
  const size_t failed = members.size() - 1;
  // Status lines that the log cannot take, and relayed traffic between them.
  for (int round = 0; round < 3; ++round) {
    join();
    const std::string text = "round " + std::to_string(round);
    members[0]->Send(handles[0], NET_ADDRESS_OTHERS, Payload(TQZMessageKind::mk_Text, 0, text));
    for (size_t m = 1; m < members.size(); ++m) {
      Packet p;
      ASSERT_TRUE(members[m]->WaitFor(Kind(TQZMessageKind::mk_Text), p, 5)) << m;
      EXPECT_EQ(p.Sender, handles[0]);
      EXPECT_EQ(p.Text(), text);
    }
  }
  ASSERT_TRUE(server.WaitForConsole(connected(failed + 3) + "\n", 5)) << server.Console();
  EXPECT_FALSE(server.WaitForExit(0.2)) << server.Console();
  const std::string failing = LogFailingText(aReason);
  std::vector<std::string> lines = LinesOf(server.Console());
  const auto at = [&](const std::string& aText) {
    size_t i = 0;
    while (i < lines.size() && !IsStatusLine(lines[i], aText)) ++i;
    return i;
  };
  ASSERT_LT(at(failing), lines.size()) << server.Console();
  EXPECT_EQ(at(failing), at(connected(failed)) + 1) << server.Console();
  EXPECT_EQ(ServerProcess::Occurrences(server.Console(), failing), 1u) << server.Console();
  EXPECT_EQ(server.Console().find("EXCEPTION: "), std::string::npos) << server.Console();

  // An edited settings file is reloaded as ever; the reload's own log entry fails like the
  // status lines and restarts nothing.
  const fs::path settings = aTest.Dir.File("Vesk_Morvik_Settings.ini");
  fs::last_write_time(settings, fs::last_write_time(settings) + std::chrono::seconds(2));
  ASSERT_TRUE(server.WaitForConsole("Reloading updated settings from " + settings.string() + "\n", 12))
      << server.Console();
  members[0]->Send(handles[0], NET_ADDRESS_OTHERS, Payload(TQZMessageKind::mk_Text, 0, "after the reload"));
  for (size_t m = 1; m < members.size(); ++m) {
    Packet p;
    ASSERT_TRUE(members[m]->WaitFor(Kind(TQZMessageKind::mk_Text), p, 5)) << m << server.Console();
    EXPECT_EQ(p.Text(), "after the reload");
  }
  EXPECT_EQ(server.Console().find("EXCEPTION: "), std::string::npos) << server.Console();
  EXPECT_EQ(ServerProcess::Occurrences(server.Console(), failing), 1u) << server.Console();

  aMend(logPath);
  join();
  ASSERT_TRUE(server.WaitForConsole(std::string(LOG_WRITABLE_AGAIN_TEXT) + "\n", 5)) << server.Console();
  lines = LinesOf(server.Console());
  const size_t mended = members.size() - 1;
  EXPECT_EQ(at(LOG_WRITABLE_AGAIN_TEXT), at(connected(mended)) + 1) << server.Console();
  std::ifstream file(logPath, std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t entry = log.find("\t" + connected(mended) + "\n");
  ASSERT_NE(entry, std::string::npos) << log;
  EXPECT_NE(log.find(std::string("\t") + LOG_WRITABLE_AGAIN_TEXT + "\n", entry), std::string::npos) << log;
  for (size_t m = failed; m < mended; ++m) EXPECT_EQ(log.find("\t" + connected(m) + "\n"), std::string::npos) << log;
  // No entry is cut, none glued onto a cut one.
  ASSERT_EQ(log.back(), '\n');
  for (const std::string& line : LinesOf(log))
    EXPECT_TRUE(line.empty() || line == "================" || line.rfind("Date: ", 0) == 0 ||
                IsLogEntry(line))
        << line;
}
}  // namespace

TEST_F(ServerE2E, LogFileRemovedWhileRunningLeavesTheServerServingOnTheConsole) {
  Configure();
  ExpectServingThroughALogOutage(
      *this, "File not found", [](const std::string& aLog) { fs::remove(aLog); },
      [](const std::string& aLog) {
        EXPECT_FALSE(fs::exists(aLog));
        std::ofstream(aLog).close();  // an operator puts an empty file back
      });
}

TEST_F(ServerE2E, FullDiskUnderTheLogLeavesTheServerServingOnTheConsole) {
  fs::create_directory(Dir.File("Logs"));
  const TestMount disk = TestMount::Tmpfs(Dir.File("Logs"), 256 * 1024 / ::sysconf(_SC_PAGESIZE));
  if (!disk.Mounted()) GTEST_SKIP() << "a small file system cannot be mounted on the log folder here (needs root)";
  Configure();
  ExpectServingThroughALogOutage(
      *this, "Disk Full",
      // A file of its own fills the disk; the log fails inside the first entry that needs a
      // page more.
      [&](const std::string&) { FillDisk(Dir.File("Logs/filler")); },
      [&](const std::string&) { fs::remove(Dir.File("Logs/filler")); });
}

// Two loops of short connections from one address, each connection ended as soon as it has
// caused its lines: one asks ten times for server information that is over the packet limit,
// one reads the greeting and vanishes with a reset (the transport then reports the end twice).
// Across all the connections the log takes the burst and one line a second of each kind, and
// the summaries count every line left out, once.
TEST_F(ServerE2E, ReconnectingFloodsGrowTheLogOnlyByTheAllowanceOfEachKind) {
  constexpr int CONNECTIONS = 200, QUERIES = 10;
  Configure();
  Server.Start();
  ASSERT_TRUE(Server.WaitForConsole(Listening(), 10)) << Server.Console();
  GameClient host(Port);
  Packet p;
  ASSERT_TRUE(host.WaitFor(Kind(TQZMessageKind::mk_IndexOnServer), p, 5));
  host.Send(p.Number(), NET_ADDRESS_SERVER, GameClient::NumberPayload(Kind(TQZMessageKind::mk_JoinRoom), 0));
  ASSERT_TRUE(host.WaitFor(Kind(TQZMessageKind::mk_ConnectedToRoom), p, 5));
  TMPGameInfo description;
  description.Map = std::string(10200, 'm');
  host.Send(p.Recipient, NET_ADDRESS_SERVER, Payload(TQZMessageKind::mk_SetGameInfo, 0, description.GetAsText()));

  // Of the log's status lines, those of a kind (aIsKind), and the lines that its summaries
  // count as left out.
  using TIsKind = std::function<bool(const std::string&)>;
  const auto tally = [&](const TIsKind& aIsKind, size_t& aPassed, size_t& aLeftOut) {
    aPassed = aLeftOut = 0;
    for (const std::string& entry : LinesOf(LogText())) {
      const size_t text = entry.find("\tServer: ");
      if (text == std::string::npos) continue;
      const std::string line = entry.substr(text + 9);
      const size_t like = line.find(" like \""), end = line.rfind("\" w");
      if (aIsKind(line)) ++aPassed;
      else if (line.rfind("Warning: ", 0) == 0 && like != std::string::npos && end != std::string::npos && end > like &&
               aIsKind(line.substr(like + 7, end - like - 7)))
        aLeftOut += std::stoul(line.substr(9));
    }
  };
  const TIsKind oversize = [](const std::string& S) { return S == "Error: Packet over size limit"; };
  const TIsKind twice = [](const std::string& S) {
    const std::string end = " was already disconnected";
    return S.rfind("Warning: Client ", 0) == 0 && S.size() > end.size() &&
           S.compare(S.size() - end.size(), end.size(), end) == 0;
  };

  const auto start = Clock::now();
  for (int i = 0; i < CONNECTIONS; ++i) {
    GameClient c(Port);
    ASSERT_TRUE(c.WaitFor(Kind(TQZMessageKind::mk_IndexOnServer), p, 5));
    for (int q = 0; q < QUERIES; ++q) c.Send(p.Number(), NET_ADDRESS_SERVER, Payload(TQZMessageKind::mk_GetServerInfo, 0, ""));
    ASSERT_TRUE(c.Finish(5));
    Server.Console();  // read on, so that the server never waits for its standard output
  }
  for (int i = 0; i < CONNECTIONS; ++i) {
    GameClient c(Port);
    ASSERT_TRUE(c.WaitFor(Kind(TQZMessageKind::mk_IndexOnServer), p, 5));
    c.Reset();
    Server.Console();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t allowance = 10 + static_cast<size_t>(seconds) + 2;
  size_t passed = 0, leftOut = 0;
  // Every answer was refused; the last summary comes once a token is back.
  Server.WaitUntil([&] {
    tally(oversize, passed, leftOut);
    return passed + leftOut >= size_t{CONNECTIONS} * QUERIES;
  }, 5);
  EXPECT_EQ(passed + leftOut, size_t{CONNECTIONS} * QUERIES) << LogText();
  EXPECT_LE(passed, allowance) << seconds << " s\n" << LogText();
  // Each reset ends its connection twice, or once where the two reports meet.
  Server.WaitUntil([&] {
    tally(twice, passed, leftOut);
    return passed + leftOut >= size_t{CONNECTIONS} / 2 && leftOut > 0;
  }, 5);
  EXPECT_GE(passed + leftOut, size_t{CONNECTIONS} / 2) << LogText();
  EXPECT_LE(passed, allowance) << seconds << " s\n" << LogText();
  EXPECT_EQ(Server.Console().find("EXCEPTION: "), std::string::npos) << Server.Console();
}

TEST_F(ServerE2E, InterruptTerminationHangUpAndBrokenPipeEndItAtOnce) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    ServerProcess server(dir);
    Port = FreeLoopbackPort();
    dir.Write("Vesk_Morvik_Settings.ini",
              "[Server]\nServerPort=" + std::to_string(Port) + "\nAnnounceDedicatedServer=0\n");
    server.Start();
    ASSERT_TRUE(server.WaitForConsole(Listening(), 10)) << server.Console();
    const std::string before = server.Console();
    ::kill(server.Pid(), sig);
    ASSERT_TRUE(server.WaitForExit(2));
    ASSERT_TRUE(WIFSIGNALED(server.Status()));
    EXPECT_EQ(WTERMSIG(server.Status()), sig);
    EXPECT_EQ(server.Console(), before);  // no status text on the way out
  }
}

// A failure of the C++ run-time inside a pass restarts the server like the system's own: an
// allocation that fails while the room server takes a client's message of a chosen size, or
// while a long reply of the master server arrives (inside the HTTP library's callbacks or
// after them), and another failure of the C++ library raised where that message is taken.
TEST_F(ServerE2E, FailuresOfTheCppRunTimeInsideAPassRestartTheServer) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's operator new cannot be replaced by a preloaded one";
#endif
  constexpr uint32_t MESSAGE_SIZE = 9973;  // the stream that takes the message is that long
  constexpr size_t REPLY_SIZE = 1040000;   // under the bound of a reply body
  struct Case {
    const char* Name;
    std::vector<std::string> Environment;
    bool FromMaster;  // the master server's reply fails it, not a client's message
    std::string Failure;
    size_t MinFrames, MaxFrames;
    const char* Site;  // a source file that the trace names where the build has lines
  };
  const std::string size = "QZ_FAIL_NEW_SIZE=" + std::to_string(MESSAGE_SIZE);
  const std::vector<Case> cases = {
      {"client message", {size}, false, "EOutOfMemory: Out of memory", 3, 17, " of QZ_NetServer.cpp\n"},
      {"master reply", {"QZ_FAIL_NEW_SIZE=600000", "QZ_FAIL_NEW_AT_LEAST=1"}, true, "EOutOfMemory: Out of memory", 3,
       17, " of HttpGet.cpp\n"},
      // The library records no raise site: the trace is empty rather than misleading.
      {"length error", {size, "QZ_FAIL_NEW_WITH=length_error"}, false, "std::length_error: Injected length error", 0,
       0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    HttpTestServer master;
    ASSERT_TRUE(master.Bound());
    const auto pump = [&] { master.Service(0); };
    const uint16_t port = FreeLoopbackPort();
    const std::string listening = "Server: Listening on port " + std::to_string(port) + "\n";
    dir.Write("Vesk_Morvik_Settings.ini", "[Server]\nServerPort=" + std::to_string(port) +
                                              "\nAnnounceDedicatedServer=" + (c.FromMaster ? "1" : "0") +
                                              "\nMasterServerAddressNew=" + master.BaseURL() + "/\n");
    ServerProcess server(dir);
    std::vector<std::string> command = {"env", std::string("LD_PRELOAD=") + QZ_FAILING_NEW};
    command.insert(command.end(), c.Environment.begin(), c.Environment.end());
    server.Start(command);
    ASSERT_TRUE(server.WaitForConsole(listening, 10, 1, pump)) << server.Console();
    {
      GameClient client(port);
      Packet p;
      ASSERT_TRUE(client.WaitFor(Kind(TQZMessageKind::mk_IndexOnServer), p, 5));
      if (c.FromMaster) {
        ASSERT_TRUE(server.WaitUntil([&] { return master.Count() == 1 && master.At(0).HasRequest(); }, 5, pump));
        master.At(0).Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(REPLY_SIZE) + "\r\n\r\n" +
                          std::string(REPLY_SIZE, 'b'));
      } else {
        client.Send(p.Number(), NET_ADDRESS_SERVER, std::string(MESSAGE_SIZE, '\xFF'));
      }
      ASSERT_TRUE(server.WaitForConsole(listening, 12, 2, pump)) << server.Console();
    }
    GameClient after(port);
    Packet p;
    EXPECT_TRUE(after.WaitFor(Kind(TQZMessageKind::mk_GameVersion), p, 5));

    const std::string console = server.Console();
    const std::vector<std::string> lines = LinesOf(console);
    size_t at = 0;
    while (at < lines.size() && lines[at].find("EXCEPTION: ") == std::string::npos) ++at;
    ASSERT_LT(at, lines.size()) << console;
    at = ExpectReport(lines, at, c.Failure, true, c.MinFrames, c.MaxFrames);
    ASSERT_LT(at, lines.size());
    EXPECT_TRUE(IsStatusLine(lines[at], listening.substr(0, listening.size() - 1))) << lines[at];
    // The recorded frames are those of the failed allocation, not of the restart loop.
    if (QZ_LINE_INFO && c.Site) {
      EXPECT_NE(console.find(c.Site), std::string::npos) << console;
    }
    EXPECT_EQ(ServerProcess::Occurrences(console, "EXCEPTION: "), 1u) << console;
  }
}

// A failure before the server runs is not caught: the run-time's report and status 217.
TEST_F(ServerE2E, StartUpFailureEndsTheProcessWithTheReportAndStatus217) {
  const std::string settingsPath = Dir.File("Vesk_Morvik_Settings.ini");
  const struct {
    const char* name;
    std::function<void()> prepare;
    bool banner;  // whether the log came up, so that the banner and first status text stand
    bool loaded;  // whether the settings were loaded before the failure
    std::string failure;
  } cases[] = {
      {"Logs is a file", [&] { Dir.Write("Logs", "x"); }, false, false, "EInOutError: File not found"},
      {"brightness beyond 8 bits", [&] { Dir.Write("Vesk_Morvik_Settings.ini", "[GFX]\nBrightness=256\n"); },
       true, false, "ERangeError: Range check error"},
      {"volume beyond single precision", [&] { Dir.Write("Vesk_Morvik_Settings.ini", "[SFX]\nMusicVolume=1e39\n"); },
       true, false, "EOverflow: Floating point overflow"},
      {"settings file is a folder", [&] { fs::create_directory(settingsPath); }, true, true,
       "EFCreateError: Unable to create file \"" + settingsPath + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(Dir.File("Logs"), ec);
    fs::remove_all(settingsPath, ec);
    c.prepare();
    const std::string settingsBefore = fs::is_regular_file(settingsPath) ? Dir.Read("Vesk_Morvik_Settings.ini") : "";
    ServerProcess server(Dir);
    server.Start();
    ASSERT_TRUE(server.WaitForExit(10)) << server.Console();
    ASSERT_TRUE(WIFEXITED(server.Status()));
    EXPECT_EQ(WEXITSTATUS(server.Status()), 217);

    const std::vector<std::string> lines = LinesOf(server.Console());
    size_t at = 0;
    if (c.banner) {
      ASSERT_GE(lines.size(), 6u) << server.Console();
      EXPECT_EQ(lines[0], "=========== Vesk Morvik Quennet TEST SERVER r3728 Dedicated Server ===========");
      EXPECT_EQ(lines[3], "Settings file: " + settingsPath);
      EXPECT_TRUE(IsStatusLine(lines[5], "Using protocol for clients running r3392")) << lines[5];
      at = 6;
    }
    ASSERT_GE(lines.size(), at + 4) << server.Console();
    EXPECT_TRUE(HasShape(lines[at], "An unhandled exception occurred at $%%%%%%%%%%%%%%%%:")) << lines[at];
    EXPECT_EQ(lines[at + 1], c.failure);
    // The first address line is the raise site that the heading names.
    EXPECT_EQ(lines[at + 2].substr(0, ADDRESS_SHAPE.size()), "  " + lines[at].substr(35, 17));
    size_t frames = at + 2;
    while (frames < lines.size() && lines[frames].rfind("  $", 0) == 0) ++frames;
    EXPECT_EQ(frames, lines.size() - 1) << server.Console();
    EXPECT_EQ(lines.back(), "");
    const std::string console = server.Console();
    EXPECT_EQ(console.substr(console.size() - 2), "\n\n");
    EXPECT_EQ(console.find("*** STACKTRACE ***"), std::string::npos);
    // A load that fails leaves the file as it was and no entry of a load in the log; a save
    // that fails comes after the load's entry.
    if (fs::is_regular_file(settingsPath)) {
      EXPECT_EQ(Dir.Read("Vesk_Morvik_Settings.ini"), settingsBefore);
    }
    EXPECT_EQ(LogText().find("Game settings loaded from") != std::string::npos, c.loaded);
  }
}

TEST_F(ServerE2E, StartedThroughASymbolicLinkItWorksBesideTheLinksTarget) {
  Configure();
  TempDir elsewhere;
  const std::string link = elsewhere.File("server-link");
  fs::create_symlink(Server.Exe(), link);
  Server.Start({}, link, elsewhere.Dir());
  ASSERT_TRUE(Server.WaitForConsole(Listening(), 10)) << Server.Console();
  const std::vector<std::string> lines = LinesOf(Server.Console());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2].rfind("Log file: " + Dir.Dir() + "Logs/Vesk_Server_", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "Settings file: " + Dir.Dir() + "Vesk_Morvik_Settings.ini");
  // The port came from the settings beside the target, and neither settings nor logs were
  // made beside the link (the status files follow the working folder, as their names say).
  EXPECT_FALSE(fs::exists(elsewhere.File("Logs")));
  EXPECT_FALSE(fs::exists(elsewhere.File("Vesk_Morvik_Settings.ini")));
}

// The watch notes a missing file as modification time -1: one reload of every default, then
// nothing until the file is back; it never writes the file itself.
TEST_F(ServerE2E, SettingsFileRemovedWhileRunningReloadsTheDefaultsOnce) {
  // The defaults announce to the unconfigured master server: a network of its own keeps that
  // request on the machine; nothing here needs to reach the server.
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "unshare -n is not available";
  Configure();
  Server.Start({"unshare", "-n"});
  ASSERT_TRUE(Server.WaitForConsole(Listening(), 10)) << Server.Console();
  fs::remove(Dir.File("Vesk_Morvik_Settings.ini"));
  const std::string reloading = "Reloading updated settings from " + Dir.File("Vesk_Morvik_Settings.ini") + "\n";
  ASSERT_TRUE(Server.WaitForConsole(reloading, 8)) << Server.Console();
  // Announcing was off in the file and is on by default: the default address is tried at once.
  EXPECT_TRUE(Server.WaitForConsole("HTTP Master Server: ", 5)) << Server.Console();
  Server.WaitForConsole(reloading, 6, 2);
  EXPECT_EQ(ServerProcess::Occurrences(Server.Console(), reloading), 1u) << Server.Console();
  EXPECT_EQ(Server.Console().find("EXCEPTION: "), std::string::npos) << Server.Console();
  EXPECT_FALSE(fs::exists(Dir.File("Vesk_Morvik_Settings.ini")));
}

// A reload that fails leaves the remembered modification time alone, so every new server
// object meets the same file on its first pass until the file is mended.
TEST_F(ServerE2E, FailedReloadIsRetriedAfterEveryRestartUntilTheFileIsMended) {
  Configure();
  Server.Start();
  ASSERT_TRUE(Server.WaitForConsole(Listening(), 10)) << Server.Console();
  const fs::path file = Dir.File("Vesk_Morvik_Settings.ini");
  const std::string good = Dir.Read("Vesk_Morvik_Settings.ini");
  const auto bump = [&](const std::string& aText, int aSeconds) {
    const auto before = fs::last_write_time(file);
    Dir.Write("Vesk_Morvik_Settings.ini", aText);
    fs::last_write_time(file, before + std::chrono::seconds(aSeconds));
  };
  const std::string bad = "[GFX]\nBrightness=256\n" + good;
  bump(bad, 2);
  const std::string failure = "EXCEPTION: ERangeError: Range check error\n";
  ASSERT_TRUE(Server.WaitForConsole(failure, 15, 2)) << Server.Console();
  EXPECT_EQ(Dir.Read("Vesk_Morvik_Settings.ini"), bad);
  bump(good, 4);
  ASSERT_TRUE(Server.WaitForConsole(Listening(), 10, 3)) << Server.Console();
  const std::string reloading = "Reloading updated settings from " + file.string() + "\n";
  ASSERT_TRUE(Server.WaitForConsole(reloading, 3, 3)) << Server.Console();
  const std::string loaded = "\tGame settings loaded from Vesk_Morvik_Settings.ini\n";
  ASSERT_TRUE(Server.WaitUntil([&] { return ServerProcess::Occurrences(LogText(), loaded) >= 2; }, 3));
  Server.WaitForConsole(failure, 1, 3);

  const std::vector<std::string> lines = LinesOf(Server.Console());
  size_t at = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    while (at < lines.size() && !IsStatusLine(lines[at], reloading.substr(0, reloading.size() - 1))) ++at;
    ASSERT_LT(at + 1, lines.size());
    at = ExpectReport(lines, at + 1, "ERangeError: Range check error", true);
    ASSERT_LT(at, lines.size());
    EXPECT_TRUE(IsStatusLine(lines[at], Listening().substr(0, Listening().size() - 1))) << lines[at];
  }
  EXPECT_EQ(ServerProcess::Occurrences(Server.Console(), failure), 2u) << Server.Console();
  // Only the start-up load and the mended reload succeeded; the failed ones logged nothing.
  EXPECT_EQ(ServerProcess::Occurrences(LogText(), loaded), 2u);
}

// The pass that queues a join's replies fails (an allocation for the next message of the same
// read), and the server object is destroyed for the restart: the replies still reach the
// client before its stream ends.
TEST_F(ServerE2E, RepliesQueuedInThePassThatFailsReachTheClientBeforeTheRestart) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's operator new cannot be replaced by a preloaded one";
#endif
  constexpr uint32_t MESSAGE_SIZE = 9973;  // the stream that takes the message is that long
  Configure();
  Server.Start({"env", std::string("LD_PRELOAD=") + QZ_FAILING_NEW, "QZ_FAIL_NEW_SIZE=" + std::to_string(MESSAGE_SIZE)});
  ASSERT_TRUE(Server.WaitForConsole(Listening(), 10)) << Server.Console();
  GameClient client(Port);
  Packet p;
  ASSERT_TRUE(client.WaitFor(Kind(TQZMessageKind::mk_IndexOnServer), p, 5));
  const int32_t handle = p.Number();
  client.SendBytes(Pkt(handle, NET_ADDRESS_SERVER, GameClient::NumberPayload(Kind(TQZMessageKind::mk_JoinRoom), 0)) +
                   Pkt(handle, NET_ADDRESS_SERVER, std::string(MESSAGE_SIZE, '\xFF')));
  ASSERT_TRUE(Server.WaitForConsole("EXCEPTION: EOutOfMemory: Out of memory\n", 10)) << Server.Console();
  ASSERT_TRUE(Server.WaitForConsole("Server destroyed\n", 5)) << Server.Console();
  EXPECT_NE(Server.Console().find("Server: Client " + std::to_string(handle) + " has connected to room 0\n"),
            std::string::npos);
  ASSERT_TRUE(client.WaitFor(Kind(TQZMessageKind::mk_ConnectedToRoom), p, 5));
  EXPECT_EQ(p.Number(), 0);
}

namespace {
// Two members of room 0; the first is its host.
struct TwoMembers {
  explicit TwoMembers(uint16_t aPort) : Host(aPort), Member(aPort) {
    for (GameClient* client : {&Host, &Member}) {
      Packet p;
      EXPECT_TRUE(client->WaitFor(Kind(TQZMessageKind::mk_IndexOnServer), p, 5));
      Handles.push_back(p.Number());
      client->Send(p.Number(), NET_ADDRESS_SERVER, GameClient::NumberPayload(Kind(TQZMessageKind::mk_JoinRoom), 0));
      EXPECT_TRUE(client->WaitFor(Kind(TQZMessageKind::mk_ConnectedToRoom), p, 5));
    }
  }
  // The host's text reaches the other member.
  bool Relay(const std::string& aText) {
    Host.Send(Handles[0], NET_ADDRESS_OTHERS, Payload(TQZMessageKind::mk_Text, 0, aText));
    Packet p;
    return Member.WaitFor(Kind(TQZMessageKind::mk_Text), p, 5) && p.Sender == Handles[0] && p.Text() == aText;
  }
  GameClient Host, Member;
  std::vector<int32_t> Handles;
};
}  // namespace

// The status pages are a view for the visitors of a web page: a write that fails, on a full
// disk under a long room description or into a folder that a typo in the settings names,
// restarts nothing and drops no member. It is told once, and once the cause is gone (space
// freed, the name corrected through the live reload) the page is current within a second,
// with one line that says so.
TEST_F(ServerE2E, StatusFilesThatCannotBeWrittenCostTheGamesNothing) {
  TMPGameInfo description;
  description.Map = std::string(8000, 'd');
  struct Case {
    const char* Name;
    const char* Reason;
    std::string Failing, Mended;  // the page whose write fails, the page written afterwards
    std::function<void()> Break, Mend;
  };
  std::unique_ptr<ServerProcess> running;
  const auto reloadWith = [&](const std::string& aPage, size_t aReloads) {
    const fs::path settings = Dir.File("Vesk_Morvik_Settings.ini");
    const auto before = fs::last_write_time(settings);
    Dir.Write("Vesk_Morvik_Settings.ini", "[Server]\nServerPort=" + std::to_string(Port) +
                                              "\nAnnounceDedicatedServer=0\nHTMLStatusFile=" + aPage + "\n");
    fs::last_write_time(settings, before + std::chrono::seconds(2));
    EXPECT_TRUE(running->WaitForConsole("Reloading updated settings from ", 12, aReloads)) << running->Console();
  };
  std::optional<TestMount> disk;
  const std::vector<Case> cases = {
      {"full disk", "Disk Full", Dir.File("full/s.html"), Dir.File("full/s.html"),
       [&] { FillDisk(Dir.File("full/filler")); }, [&] { fs::remove(Dir.File("full/filler")); }},
      {"missing folder", "File not found", Dir.File("missing/s.html"), Dir.File("s2.html"),
       [&] { reloadWith(Dir.File("missing/s.html"), 1); }, [&] { reloadWith(Dir.File("s2.html"), 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    running.reset();  // its executable is copied anew
    running = std::make_unique<ServerProcess>(Dir);
    ServerProcess& server = *running;
    if (c.Failing == c.Mended) {
      fs::create_directory(Dir.File("full"));
      disk.emplace(TestMount::Tmpfs(Dir.File("full"), 1024 * 1024 / ::sysconf(_SC_PAGESIZE)));
      if (!disk->Mounted()) continue;  // mounting a small file system needs root
    }
    Configure("HTMLStatusFile=" + (c.Failing == c.Mended ? c.Failing : Dir.File("s.html")) + "\n");
    server.Start();
    ASSERT_TRUE(server.WaitForConsole(Listening(), 10)) << server.Console();
    TwoMembers room(Port);
    c.Break();
    room.Host.Send(room.Handles[0], NET_ADDRESS_SERVER,
                   Payload(TQZMessageKind::mk_SetGameInfo, 0, description.GetAsText()));
    const std::string failing = "Server: " + StatusFailingText(c.Failing, c.Reason) + "\n";
    ASSERT_TRUE(server.WaitForConsole(failing, 5)) << server.Console();
    EXPECT_TRUE(room.Relay("while failing"));
    // A second change while failing: no line more.
    room.Host.Send(room.Handles[0], NET_ADDRESS_SERVER,
                   Payload(TQZMessageKind::mk_SetGameInfo, 0, description.GetAsText()));
    EXPECT_TRUE(room.Relay("still failing"));

    c.Mend();
    const auto current = [&] {
      std::ifstream file(c.Mended, std::ios::binary);
      const std::string page((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      return page.find(description.Map) != std::string::npos && page.size() > 7 &&
             page.compare(page.size() - 7, 7, "</HTML>") == 0;
    };
    EXPECT_TRUE(server.WaitUntil(current, 2)) << server.Console();
    EXPECT_TRUE(server.WaitForConsole(std::string("Server: ") + STATUS_WRITABLE_AGAIN_TEXT + "\n", 2)) << server.Console();
    EXPECT_TRUE(room.Relay("after"));
    EXPECT_EQ(ServerProcess::Occurrences(server.Console(), failing), 1u) << server.Console();
    EXPECT_EQ(ServerProcess::Occurrences(server.Console(), STATUS_WRITABLE_AGAIN_TEXT), 1u) << server.Console();
    EXPECT_EQ(server.Console().find("EXCEPTION: "), std::string::npos) << server.Console();
    if (c.Failing == c.Mended) {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(Dir.File("full"))) names.push_back(entry.path().filename());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"s.html", "s.xml"}));
    }
  }
}

// A host bursts to its room faster than one member reads, while another member reads nothing
// at all through a small receive window: the member that reads gets every packet, intact and in
// order, and neither member is dropped.
TEST_F(ServerE2E, AMemberThatReadsSlowerThanABurstGetsAllOfItBesideOneThatDoesNotRead) {
  Configure();
  Server.Start();
  ASSERT_TRUE(Server.WaitForConsole(Listening(), 10)) << Server.Console();
  GameClient host(Port), reader(Port), silent(Port, 4096);
  std::vector<int32_t> handles;
  for (GameClient* client : {&host, &reader, &silent}) {
    Packet p;
    ASSERT_TRUE(client->WaitFor(Kind(TQZMessageKind::mk_IndexOnServer), p, 5));
    handles.push_back(p.Number());
    client->Send(p.Number(), NET_ADDRESS_SERVER, GameClient::NumberPayload(Kind(TQZMessageKind::mk_JoinRoom), 0));
    ASSERT_TRUE(client->WaitFor(Kind(TQZMessageKind::mk_ConnectedToRoom), p, 5));
  }
  constexpr int COUNT = 2000;
  constexpr size_t SIZE = 1900;
  auto payload = [](int aIndex) {
    std::string bytes(SIZE, '\0');
    bytes[0] = static_cast<char>(Kind(TQZMessageKind::mk_Commands));
    std::memcpy(bytes.data() + 1, &aIndex, 4);
    for (size_t i = 5; i < SIZE; ++i) bytes[i] = static_cast<char>('a' + (static_cast<size_t>(aIndex) * 7 + i) % 26);
    return bytes;
  };
  // Packet by packet, resting a millisecond after every eight: at most about 15 MB/s, well
  // below what the server relays.
  int intact = 0, other = 0;
  std::thread reading([&] {
    Packet p;
    for (int got = 0; got < COUNT && reader.NextPacket(p, 30);) {
      if (p.Sender != handles[0]) continue;  // the server's own packets: pings, news of the room
      (p.Payload == payload(got) ? intact : other) += 1;
      if (++got % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < COUNT; ++i) host.Send(handles[0], NET_ADDRESS_OTHERS, payload(i));
  reading.join();
  EXPECT_EQ(intact, COUNT);
  EXPECT_EQ(other, 0);
  const std::string console = Server.Console();
  EXPECT_EQ(console.find("Failed to send packet"), std::string::npos) << console;
  for (const int32_t handle : {handles[1], handles[2]})
    EXPECT_EQ(console.find("Client " + std::to_string(handle) + " has disconnected"), std::string::npos) << console;
}

// The settings file as operators map it: one file mounted on its own (a container's
// "-v file:file"), or one file under two names. No copy can be moved into place there, so it
// is written in place: the server starts, both names stay one file, and an edit through the
// other name is reloaded.
TEST_F(ServerE2E, ASettingsFileMountedOnItsOwnOrHardLinkedIsWrittenInPlaceAndItsEditsReloaded) {
  struct Case {
    const char* Name;
    bool Mount;  // else a hard link
  };
  for (const Case& c : {Case{"mounted on its own", true}, Case{"hard-linked", false}}) {
    SCOPED_TRACE(c.Name);
    TempDir other;
    ServerProcess server(Dir);
    Configure("; the operator's note\n");
    const std::string settings = Dir.File("Vesk_Morvik_Settings.ini");
    const std::string source = other.File("settings.ini");
    std::optional<TestMount> mount;
    if (c.Mount) {
      fs::rename(settings, source);
      Dir.Write("Vesk_Morvik_Settings.ini", "");
      mount.emplace(TestMount::Bind(source, settings));
      if (!mount->Mounted()) continue;  // mounting a file on another needs root
    } else {
      fs::remove(source);
      ASSERT_EQ(::link(settings.c_str(), Dir.File("linked.ini").c_str()), 0);
    }
    const std::string edited = c.Mount ? source : Dir.File("linked.ini");
    server.Start();
    ASSERT_TRUE(server.WaitForConsole(Listening(), 10)) << server.Console();
    std::ifstream in(edited, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("; the operator's note\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nMaxRooms=16\n"), std::string::npos) << text;  // the start-up save
    struct stat st;
    ASSERT_EQ(::stat(edited.c_str(), &st), 0);
    const ino_t inode = st.st_ino;
    EXPECT_EQ(st.st_nlink, c.Mount ? 1u : 2u);

    const size_t at = text.find("ServerName=");
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + 11, "Edited ");
    const auto before = fs::last_write_time(edited);
    std::ofstream(edited, std::ios::binary | std::ios::in) << text;
    fs::last_write_time(edited, before + std::chrono::seconds(2));
    ASSERT_TRUE(server.WaitForConsole("Reloading updated settings from " + settings + "\n", 12)) << server.Console();
    GameClient client(Port);
    Packet p;
    EXPECT_TRUE(client.WaitFor(Kind(TQZMessageKind::mk_ServerName), p, 5));
    EXPECT_EQ(p.Text(), "Edited Vesk Morvik Server");
    ASSERT_EQ(::stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(server.Console().find("EXCEPTION: "), std::string::npos) << server.Console();
    if (!c.Mount) fs::remove(Dir.File("linked.ini"));
  }
}

// Standard output on a disk that fills (a redirection to a file, nohup's output file) ends no
// game once the server runs: the console lines that do not fit are left out, the log has them
// and says once why, the members go on relaying, and a line that fits again says so on both.
TEST_F(ServerE2E, StandardOutputOnAFullDiskLeavesTheServerServingWithTheLog) {
  fs::create_directory(Dir.File("out"));
  const TestMount disk = TestMount::Tmpfs(Dir.File("out"), 4);
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  Configure();
  Server.OutputTo(Dir.File("out/console.txt"));
  Server.Start();
  ASSERT_TRUE(Server.WaitForConsole(Listening(), 10)) << Server.Console();
  TwoMembers room(Port);
  FillDisk(Dir.File("out/filler"));
  const std::string failing = std::string("\t") + ConsoleFailingText("Disk Full") + "\n";
  std::vector<std::unique_ptr<TwoMembers>> rooms;
  for (int round = 0; round < 200 && LogText().find(failing) == std::string::npos; ++round)
    rooms.push_back(std::make_unique<TwoMembers>(Port));
  ASSERT_NE(LogText().find(failing), std::string::npos) << LogText();
  EXPECT_TRUE(room.Relay("while failing"));
  EXPECT_FALSE(Server.WaitForExit(0.2));

  fs::remove(Dir.File("out/filler"));
  TwoMembers after(Port);
  const std::string again = std::string(CONSOLE_WRITABLE_AGAIN_TEXT) + "\n";
  ASSERT_TRUE(Server.WaitForConsole(again, 5)) << Server.Console();
  ASSERT_TRUE(WaitForLog(std::string("\t") + CONSOLE_WRITABLE_AGAIN_TEXT + "\n", 5));
  EXPECT_TRUE(room.Relay("after"));
  EXPECT_EQ(ServerProcess::Occurrences(LogText(), failing), 1u);
  EXPECT_EQ(Server.Console().find("EXCEPTION: "), std::string::npos);
  // Every console line is whole: the banner, then status lines.
  const std::vector<std::string> lines = LinesOf(Server.Console());
  ASSERT_EQ(Server.Console().back(), '\n');
  for (size_t i = 5; i < lines.size(); ++i)
    EXPECT_TRUE(HasShape(lines[i].substr(0, CONSOLE_PREFIX_SHAPE.size()), CONSOLE_PREFIX_SHAPE)) << lines[i];
}
