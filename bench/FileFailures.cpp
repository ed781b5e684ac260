// The real program against the files it writes failing under it, each case set up from outside
// the way an operator's machine can make it: status files and the log on a disk that fills,
// status files in a folder that is not there, the settings file mounted on its own, with a
// second name or on a full disk, standard output on a full disk, and a session where nothing
// fails, fingerprinted on the wire and in every file. It prints one Markdown row per figure,
// headed by the label, so that the runs of two builds can stand side by side. It prints figures
// and asserts nothing. Mounting needs root.
//
//   qz_bench_file_failures --server PATH --label LABEL [--cases 12345678]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QZ_CommonClasses.h"
#include "ServerProcess.h"
#include "Swarm.h"
#include "TempDir.h"
#include "TestMount.h"
#include "TextShape.h"

using namespace qzbench;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t MS = 1000000ull;
constexpr int LISTEN_MS = 10000;
// The program looks at its settings file every 5 s: a reload shows within that and a margin.
constexpr int RELOAD_MS = 12000;
const std::string RELOADING = "Reloading updated settings from ";
const std::string CLOSING_TAG = "</HTML>";

std::string ReadText(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string YesNo(bool aYes) { return aYes ? "yes" : "no"; }

// A status page as a reader finds it whole: it ends with the page's closing tag.
bool Whole(const std::string& aPage) {
  return aPage.size() >= CLOSING_TAG.size() &&
         aPage.compare(aPage.size() - CLOSING_TAG.size(), CLOSING_TAG.size(), CLOSING_TAG) == 0;
}

std::string Seconds(uint64_t aNs) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(aNs) / 1e9);
  return text;
}

// How the program ended, with the failure its last report names where it made one.
std::string Ended(TServerProcess& aServer) {
  std::string how = "ended: " + aServer.EndedHow();
  const std::string console = aServer.Console();
  const size_t report = console.rfind("An unhandled exception occurred at ");
  const size_t from = report == std::string::npos ? report : console.find('\n', report);
  if (from != std::string::npos) how += " (" + console.substr(from + 1, console.find('\n', from + 1) - from - 1) + ")";
  return how;
}

std::string State(TServerProcess& aServer) { return aServer.Alive() ? "running" : Ended(aServer); }

// Waits without clients to serve, looking every 10 ms; whether aDone came to hold in time.
bool WaitUntil(const std::function<bool()>& aDone, int aMs) {
  const uint64_t end = NowNs() + static_cast<uint64_t>(aMs) * MS;
  while (!aDone()) {
    if (NowNs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs aWrite on a settings file and moves the file's modification time two seconds past what
// it was: the program's watch compares whole seconds, and an edit within the second of its own
// save would otherwise go unseen.
void Edit(const std::string& aPath, const std::function<void()>& aWrite) {
  const auto before = fs::last_write_time(aPath);
  aWrite();
  fs::last_write_time(aPath, before + std::chrono::seconds(2));
}

// Rewrites a file in place, as an editor that keeps the file does: its inode, and with it a
// mount on it or a second name of it, stays.
void WriteInPlace(const std::string& aPath, const std::string& aText) {
  std::ofstream(aPath, std::ios::binary | std::ios::trunc) << aText;
}

std::string Replaced(std::string aText, const std::string& aFrom, const std::string& aTo) {
  const size_t at = aText.find(aFrom);
  if (at != std::string::npos) aText.replace(at, aFrom.size(), aTo);
  return aText;
}

// The rows of one case, each printed the moment it is measured, so that a case cut short by a
// failure of the tool still shows what it had.
class TRows {
 public:
  explicit TRows(std::string aCase) : FCase(std::move(aCase)) {}
  void Add(const std::string& aFigure, const std::string& aValue) {
    std::printf("| %s | %s | %s |\n", FCase.c_str(), aFigure.c_str(), aValue.c_str());
    std::fflush(stdout);
  }

 private:
  std::string FCase;
};

// Room members that stay, and short-lived clients that make status lines; every wait serves
// them all, so that pings are answered and nobody is dropped for the tool's silence.
class TMembers {
 public:
  explicit TMembers(uint16_t aPort) : FSwarm(aPort) {
    FSwarm.KnownNames = {"Vesk Morvik Server"};
    FSwarm.KnownWelcomes = {""};
  }
  // One stable member per entry of aRooms, joined there one after the other (a join to the
  // room count makes the next room); false when one was not admitted in time.
  bool Join(const std::vector<int32_t>& aRooms) {
    std::vector<std::pair<TClient*, int32_t>> batch;
    for (const int32_t room : aRooms) {
      FList.push_back(&FSwarm.Connect(true));
      batch.emplace_back(FList.back(), room);
    }
    return FSwarm.JoinAll(batch, 1, 5000);
  }
  int Connected() const {
    int n = 0;
    for (const TClient* c : FList) n += c->Fd >= 0 && c->State == TClientState::Member;
    return n;
  }
  std::string Count() const { return std::to_string(Connected()) + " of " + std::to_string(FList.size()); }
  bool Wait(const std::function<bool()>& aDone, int aMs) { return FSwarm.PollUntil(aDone, aMs); }
  void Serve(int aMs) { FSwarm.PollUntil([] { return false; }, aMs); }
  TClient& operator[](size_t aIndex) { return *FList.at(aIndex); }
  TSwarm& Swarm() { return FSwarm; }

  // Short-lived clients, one after another, that connect, join aRoom (its host while alone
  // there) and leave: three status lines each, its join, its hosting rights and its departure.
  // Up to aCycles of them for at most aMs, fewer once aEnough holds or one is not greeted.
  void Churn(int32_t aRoom, int aCycles, int aMs, const std::function<bool()>& aEnough) {
    const uint64_t end = NowNs() + static_cast<uint64_t>(aMs) * MS;
    const auto left = [&] { return NowNs() >= end ? 0 : static_cast<int>((end - NowNs()) / MS) + 1; };
    for (int i = 0; i < aCycles && NowNs() < end && !aEnough(); ++i) {
      TClient& c = FSwarm.Connect(false);
      FSwarm.PollUntil([&] { return c.State != TClientState::Greeting; }, left());
      const bool greeted = c.State == TClientState::Idle;
      if (greeted) {
        FSwarm.Join(c, aRoom);
        FSwarm.PollUntil([&] { return c.State != TClientState::Joining; }, left());
        FSwarm.Close(c);
        FSwarm.PollUntil([&] { return c.State == TClientState::Gone; }, left());
      }
      FSwarm.Reset(c);
      if (!greeted) return;
    }
  }

 private:
  TSwarm FSwarm;
  std::vector<TClient*> FList;
};

// Starts the program and waits for its port; false, with a row that says so, when it did not
// listen in time.
bool Started(TServerProcess& aServer, TRows& aRows) {
  aServer.Start();
  if (aServer.WaitListening(LISTEN_MS)) return true;
  aRows.Add("started", aServer.Alive() ? "not listening after 10 s" : Ended(aServer));
  return false;
}

// A small tmpfs on a new folder aFolder; none, with a row that says so, when it cannot be had.
std::unique_ptr<TestMount> SmallDisk(const std::string& aFolder, long aPages, TRows& aRows) {
  fs::create_directories(aFolder);
  auto disk = std::make_unique<TestMount>(TestMount::Tmpfs(aFolder, aPages));
  if (disk->Mounted()) return disk;
  aRows.Add("mount", "failed (needs root)");
  return nullptr;
}

// ---- 1. Status files on a full disk, under a room description that makes the page grow ----

void StatusFilesOnAFullDisk(const std::string& aBinary, TRows& aRows) {
  TServerProcess server(aBinary);
  const std::string folder = server.Dir() + "/status";
  const std::string page = folder + "/s.html";
  const auto disk = SmallDisk(folder, 256, aRows);  // 1 MiB
  if (!disk) return;
  server.WriteSettings({{"HTMLStatusFile", page}});
  if (!Started(server, aRows)) return;
  TMembers members(server.Port());
  if (!members.Join({0, 0, 1, 1})) aRows.Add("members joined", members.Count());
  // The joins' writes are through before the disk fills: the page shows both rooms.
  members.Wait([&] { return ReadText(page).find("<TR><TD>1</TD>") != std::string::npos; }, 3000);
  FillDisk(folder + "/filler");

  TMPGameInfo description;
  description.GameState = TMPGameState::mgs_Lobby;
  description.PlayerCount = 2;
  description.Players = "first|second";
  description.Map = "Isle of the full disk " + std::string(8000, 'm');
  members.Swarm().SendServerMessage(members[0], TQZMessageKind::mk_SetGameInfo, 0, description.GetAsText());
  // The page as it stands once the write is through, before any restart (5 s after a failure)
  // writes another.
  members.Serve(1000);
  const std::string cut = ReadText(page);
  members.Serve(6000);
  aRows.Add("members still connected after 7 s", members.Count());
  aRows.Add("restarts", std::to_string(server.Restarts()));
  aRows.Add("page 1 s after the description", (Whole(cut) ? "whole, " : "cut, ") + std::to_string(cut.size()) + " B");

  fs::remove(folder + "/filler");
  const uint64_t freed = NowNs();
  const auto current = [&] {
    const std::string text = ReadText(page);
    return Whole(text) && text.find(description.Map) != std::string::npos;
  };
  const bool mended = members.Wait(current, 10000);
  aRows.Add("page whole and current after freeing", YesNo(mended));
  aRows.Add("seconds to it", mended ? Seconds(NowNs() - freed) : "-");
  const std::string console = server.Console();
  aRows.Add("failure lines", std::to_string(CountOf(console, "Server: Error: Status file ")));
  aRows.Add("of them \"" + page.substr(server.Dir().size() + 1) + " ... (Disk Full)\"",
            std::to_string(CountOf(console, "Server: Error: Status file " + page + " cannot be written (Disk Full)")));
  aRows.Add("recovery lines", std::to_string(CountOf(console, "Server: Status files can be written again")));
  aRows.Add("process", State(server));
}

// ---- 2. The status file renamed into a folder that is not there, and back ----

void StatusFileInAMissingFolder(const std::string& aBinary, TRows& aRows) {
  TServerProcess server(aBinary);
  const std::string missing = server.Dir() + "/missing/s.html";
  const std::string corrected = server.Dir() + "/s2.html";
  server.WriteSettings({{"HTMLStatusFile", server.Dir() + "/s.html"}});
  if (!Started(server, aRows)) return;
  TMembers members(server.Port());
  if (!members.Join({0, 0})) aRows.Add("members joined", members.Count());
  // A rename, then a change of the rooms that the files must show: a member joins.
  const auto renameTo = [&](const std::string& aPage, int aReloads) {
    Edit(server.SettingsPath(), [&] { server.WriteSettings({{"HTMLStatusFile", aPage}}); });
    const uint64_t edited = NowNs();
    members.Wait([&] { return CountOf(server.Console(), RELOADING) >= aReloads; }, 8000);
    members.Join({0});
    return edited;
  };
  const uint64_t broken = renameTo(missing, 1);
  members.Serve(static_cast<int>(std::max<int64_t>(0, 12000 - static_cast<int64_t>((NowNs() - broken) / MS))));
  aRows.Add("restarts 12 s after the rename", std::to_string(server.Restarts()));
  aRows.Add("members still connected", members.Count());
  aRows.Add("failure lines \"File not found\"",
            std::to_string(CountOf(server.Console(), "Server: Error: Status file " + missing +
                                                         " cannot be written (File not found)")));

  const uint64_t mended = renameTo(corrected, 2);
  const bool written = members.Wait([&] { return Whole(ReadText(corrected)); }, RELOAD_MS);
  aRows.Add("corrected s2.html written", YesNo(written));
  aRows.Add("seconds from the edit", written ? Seconds(NowNs() - mended) : "-");
  members.Serve(static_cast<int>(std::max<int64_t>(0, 12000 - static_cast<int64_t>((NowNs() - mended) / MS))));
  aRows.Add("restarts in all, 12 s after correcting", std::to_string(server.Restarts()));
  aRows.Add("members still connected at the end", members.Count());
  aRows.Add("process", State(server));
}

// Waits for a reload after an edit; "yes (seconds)" or "no".
std::string Reloaded(TServerProcess& aServer, int aReloads) {
  const uint64_t start = NowNs();
  if (WaitUntil([&] { return CountOf(aServer.Console(), RELOADING) >= aReloads; }, RELOAD_MS))
    return "yes, " + Seconds(NowNs() - start);
  return aServer.Alive() ? "no" : "no, " + Ended(aServer);
}

// ---- 3. The settings file a file of its own mounted on the name beside the program ----

void SettingsFileMountedOnItsOwn(const std::string& aBinary, TRows& aRows) {
  TServerProcess server(aBinary);
  const TempDir elsewhere;
  const std::string note = "; operator's note";
  const std::string source = elsewhere.Write(
      "source.ini", note + "\n" + server.SettingsText({{"ServerName", "Bound Server"}, {"HTMLStatusFile", ""}}));
  std::ofstream(server.SettingsPath(), std::ios::binary).close();
  const TestMount bound = TestMount::Bind(source, server.SettingsPath());
  if (!bound.Mounted()) return aRows.Add("mount", "failed (needs root)");
  server.Start();
  const bool listening = server.WaitListening(LISTEN_MS);
  aRows.Add("started", listening ? "listening" : server.Alive() ? "not listening after 10 s" : Ended(server));
  if (listening) {
    Edit(source, [&] { WriteInPlace(source, Replaced(ReadText(source), "Bound Server", "Edited Server")); });
    aRows.Add("edit of the source reloaded", Reloaded(server, 1));
  } else {
    aRows.Add("edit of the source reloaded", "not tried");
  }
  const std::string text = ReadText(source);
  aRows.Add("source holds the comment", YesNo(text.find(note + "\n") != std::string::npos));
  aRows.Add("source holds the new name", YesNo(text.find("ServerName=Edited Server\n") != std::string::npos));
  server.Stop();
}

// ---- 4. The settings file with a second name in the same folder ----

void SettingsFileWithASecondName(const std::string& aBinary, TRows& aRows) {
  TServerProcess server(aBinary);
  const std::string other = server.Dir() + "/settings-second-name.ini";
  server.WriteSettings({{"ServerName", "Linked Server"}, {"HTMLStatusFile", ""}});
  fs::create_hard_link(server.SettingsPath(), other);
  if (!Started(server, aRows)) return;
  struct stat mine{}, theirs{};
  ::stat(server.SettingsPath().c_str(), &mine);
  ::stat(other.c_str(), &theirs);
  aRows.Add("same inode after start", YesNo(mine.st_ino == theirs.st_ino && mine.st_dev == theirs.st_dev));
  aRows.Add("link count", std::to_string(mine.st_nlink));
  Edit(other, [&] { WriteInPlace(other, Replaced(ReadText(other), "Linked Server", "Edited Server")); });
  aRows.Add("edit through the other name reloaded", Reloaded(server, 1));
}

// ---- 5. The settings file a link to a file on a full disk, its text short of keys ----

void SettingsFileOnAFullDisk(const std::string& aBinary, TRows& aRows) {
  const struct {
    const char* Name;
    bool SecondLink;  // a second name on the disk, so the file cannot be replaced by a copy
  } variants[] = {{"symbolic link", false}, {"symbolic link, second hard link", true}};
  for (const auto& v : variants) {
    TServerProcess server(aBinary);
    const std::string folder = server.Dir() + "/disk";
    const std::string target = folder + "/settings.ini";
    const auto disk = SmallDisk(folder, 16, aRows);
    if (!disk) return;
    // All but the last bytes of a page, so that the save, which adds every missing key, needs
    // a page more.
    std::string former = server.SettingsText({{"HTMLStatusFile", ""}});
    former = "; " + std::string(4096 - 64 - former.size(), '-') + "\n" + former;
    std::ofstream(target, std::ios::binary) << former;
    if (v.SecondLink) fs::create_hard_link(target, folder + "/second.ini");
    fs::create_symlink(target, server.SettingsPath());
    FillDisk(folder + "/filler");
    server.Start();
    WaitUntil([&] { return !server.Alive(); }, LISTEN_MS);
    const std::string name = v.Name;
    const bool listening = server.Alive() && server.WaitListening(100);
    aRows.Add(name + ": how it ended", listening ? "listening" : State(server));
    aRows.Add(name + ": former text intact", YesNo(ReadText(target) == former));
    int strays = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string n = e.path().filename();
      strays += n != "settings.ini" && n != "second.ini" && n != "filler";
    }
    for (const auto& e : fs::directory_iterator(server.Dir()))
      strays += e.path().filename().string().rfind("Vesk_Morvik_Settings.ini.", 0) == 0;
    aRows.Add(name + ": stray copies", std::to_string(strays));
    server.Stop();
  }
}

// ---- 6. The log's disk filling mid-entry, three times ----

// Whether an entry's time of day, "hh:nn:ss:zzz" and its tab, stands at aAt.
bool EntryAt(const std::string& aText, size_t aAt) {
  return aAt + 13 <= aText.size() && HasShape(aText.substr(aAt, 13), "##:##:##:###\t");
}

// Reads a number at aAt: an optional minus and digits, then each part of aParts that follows
// ("." a fraction, "E" an exponent with its optional minus) with its digits.
bool Number(const std::string& aText, size_t& aAt, const char* aParts) {
  const auto digits = [&] {
    const size_t from = aAt;
    while (aAt < aText.size() && aText[aAt] >= '0' && aText[aAt] <= '9') ++aAt;
    return aAt > from;
  };
  const auto sign = [&] { aAt += aAt < aText.size() && aText[aAt] == '-'; };
  sign();
  if (!digits()) return false;
  for (const char* p = aParts; *p; ++p)
    if (aAt < aText.size() && aText[aAt] == *p) {
      ++aAt;
      if (*p == 'E') sign();
      if (!digits()) return false;
    }
  return true;
}

// Whether a line of the log is one whole entry: the time of day, the seconds since the log
// began ("12.345s"), the milliseconds since the entry before ("7ms"), each ended by a tab, then
// the text with no other entry glued on; or a line of the date block that opens a day, or a
// later line of a stack trace's entry.
bool IsWholeEntry(const std::string& aLine) {
  if (aLine == "================" || HasShape(aLine, "Date: ####-##-##") || aLine == "*** END STACKTRACE ***" ||
      HasShape(aLine.substr(0, 19), "  $%%%%%%%%%%%%%%%%"))
    return true;
  if (!EntryAt(aLine, 0)) return false;
  size_t at = 13;
  if (!Number(aLine, at, ".E") || aLine.compare(at, 2, "s\t") != 0) return false;
  at += 2;
  if (!Number(aLine, at, "") || aLine.compare(at, 3, "ms\t") != 0) return false;
  for (at += 3; at < aLine.size(); ++at)
    if (EntryAt(aLine, at)) return false;
  return true;
}

void LogOnADiskThatFills(const std::string& aBinary, TRows& aRows) {
  TServerProcess server(aBinary);
  const std::string logs = server.Dir() + "/Logs";
  const auto disk = SmallDisk(logs, 64, aRows);
  if (!disk) return;
  server.WriteSettings({{"HTMLStatusFile", ""}});
  if (!Started(server, aRows)) return;
  TMembers members(server.Port());
  if (!members.Join({0, 0})) aRows.Add("members joined", members.Count());
  const auto outages = [&] { return CountOf(server.Console(), "Error: Log file cannot be written (Disk Full)"); };
  const auto gone = [&] { return !server.Alive(); };
  for (int round = 1; round <= 3; ++round) {
    FillDisk(logs + "/filler");
    // Until an entry fails at the end of the log's last page, then a few more that fail whole.
    members.Churn(1, 1000, 4000, [&] { return gone() || outages() >= round; });
    members.Churn(1, 10, 1000, gone);
    fs::remove(logs + "/filler");
    members.Churn(1, 30, 2000, gone);
  }
  const std::string log = server.Log();
  int lines = 0, broken = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    ++lines;
    broken += !IsWholeEntry(line);
  }
  // A last line without its line end is an entry cut short, whatever its shape.
  if (!log.empty() && log.back() != '\n') ++broken;
  aRows.Add("outages the console reported", std::to_string(outages()));
  aRows.Add("log lines", std::to_string(lines));
  aRows.Add("lines not one whole entry", std::to_string(broken));
  aRows.Add("restarts", std::to_string(server.Restarts()));
  aRows.Add("members still connected", members.Count());
  aRows.Add("process", State(server));
  server.Stop();
}

// ---- 7. Standard output on a full disk ----

void StandardOutputOnAFullDisk(const std::string& aBinary, TRows& aRows) {
  TServerProcess server(aBinary);
  const std::string folder = server.Dir() + "/out";
  const auto disk = SmallDisk(folder, 16, aRows);
  if (!disk) return;
  server.SetConsolePath(folder + "/console.txt");
  server.WriteSettings({{"HTMLStatusFile", ""}});
  if (!Started(server, aRows)) return;
  TMembers members(server.Port());
  if (!members.Join({0, 0, 0})) aRows.Add("members joined", members.Count());
  FillDisk(folder + "/filler");
  const std::string failing = "Error: Standard output cannot be written (Disk Full); status lines go to the log only";
  const auto gone = [&] { return !server.Alive(); };
  // Until a console line fails at the end of its last page, then a few more.
  members.Churn(1, 1000, 4000, [&] { return gone() || CountOf(server.Log(), failing) > 0; });
  members.Churn(1, 10, 1000, gone);
  aRows.Add("process after the lines", State(server));
  TSwarm& swarm = members.Swarm();
  const bool sent = swarm.SendRelay(members[0], TChannel::Direct, &members[1], 100, true);
  const bool arrived =
      sent && members.Wait([&] { return swarm.Stats().StrictArrived >= swarm.Stats().StrictExpected; }, 3000) &&
      swarm.Stats().ByteErrors == 0;
  aRows.Add("relayed packet arrives intact", YesNo(arrived));
  aRows.Add("restarts", std::to_string(server.Restarts()));
  aRows.Add("log has the failure line", std::to_string(CountOf(server.Log(), failing)));
  fs::remove(folder + "/filler");
  members.Churn(1, 10, 2000, gone);
  members.Wait([&] { return CountOf(server.Log(), "Standard output can be written again") > 0; }, 2000);
  aRows.Add("log has the recovery line", std::to_string(CountOf(server.Log(), "Standard output can be written again")));
  aRows.Add("members still connected", members.Count());
  server.Stop();
}

// A client that records every packet the program sends it, to fingerprint the stream.
class TRecorder {
 public:
  explicit TRecorder(uint16_t aPort) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(aPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FFd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect");
  }
  // Leaves the way a client ends a game: no more sending, the rest read to the server's end,
  // so that the departure is the same every time (a close with bytes unread would be a reset).
  ~TRecorder() {
    ::shutdown(FFd, SHUT_WR);
    char buffer[4096];
    const uint64_t end = NowNs() + 2000 * MS;
    while (NowNs() < end) {
      pollfd p{FFd, POLLIN, 0};
      ::poll(&p, 1, 10);
      const ssize_t n = ::recv(FFd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    ::close(FFd);
  }
  TRecorder(const TRecorder&) = delete;
  TRecorder& operator=(const TRecorder&) = delete;
  void Send(int32_t aRecipient, const std::string& aPayload) {
    std::string bytes(12, '\0');
    const uint32_t length = static_cast<uint32_t>(aPayload.size());
    std::memcpy(bytes.data(), &FHandle, 4);
    std::memcpy(bytes.data() + 4, &aRecipient, 4);
    std::memcpy(bytes.data() + 8, &length, 4);
    bytes += aPayload;
    if (::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("send");
  }
  // Reads for aMs; the packets of pings carry measured times and are left out of the record.
  void Read(int aMs) {
    const uint64_t end = NowNs() + static_cast<uint64_t>(aMs) * MS;
    char buffer[65536];
    while (NowNs() < end) {
      pollfd p{FFd, POLLIN, 0};
      ::poll(&p, 1, 10);
      const ssize_t n = ::recv(FFd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) FPending.append(buffer, static_cast<size_t>(n));
      while (FPending.size() >= 12) {
        uint32_t length;
        std::memcpy(&length, FPending.data() + 8, 4);
        if (FPending.size() < 12 + size_t{length}) break;
        const uint8_t kind = length > 0 ? static_cast<uint8_t>(FPending[12]) : 255;
        if (kind == static_cast<uint8_t>(TQZMessageKind::mk_IndexOnServer)) std::memcpy(&FHandle, FPending.data() + 13, 4);
        if (kind != static_cast<uint8_t>(TQZMessageKind::mk_Ping) &&
            kind != static_cast<uint8_t>(TQZMessageKind::mk_PingInfo))
          Record += FPending.substr(0, 12 + length);
        FPending.erase(0, 12 + length);
      }
    }
  }
  int32_t Handle() const { return FHandle; }
  std::string Record;

 private:
  int FFd = -1;
  int32_t FHandle = 0;
  std::string FPending;
};

// FNV-1a of aText, in hexadecimal: equal texts, equal fingerprints.
std::string Fingerprint(const std::string& aText) {
  uint64_t h = 1469598103934665603ull;
  for (const char c : aText) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  char text[40];
  std::snprintf(text, sizeof text, "%016llx (%zu B)", static_cast<unsigned long long>(h), aText.size());
  return text;
}

// The log's texts without their time columns and date block, the port written as PORT.
std::string LogTexts(const std::string& aLog, uint16_t aPort) {
  std::istringstream in(aLog);
  std::string line, texts;
  while (std::getline(in, line)) {
    if (line.rfind("Date: ", 0) == 0) continue;
    const size_t text = line.find('\t', line.find('\t', line.find('\t') + 1) + 1);
    texts += (text == std::string::npos ? line : line.substr(text + 1)) + "\n";
  }
  for (size_t at; (at = texts.find(std::to_string(aPort))) != std::string::npos;) texts.replace(at, 5, "PORT");
  return texts;
}

// Nothing fails: a session of two members, a room description and a departure, fingerprinted
// on the wire (pings left out), in the settings file the start-up save wrote (its port line
// left out, its folder written as DIR), in the status files and in the log's texts. Two builds
// that serve alike give the same fingerprints.
void NormalOperation(const std::string& aBinary, TRows& aRows) {
  TServerProcess server(aBinary);
  const std::string page = server.Dir() + "/s.html";
  server.WriteSettings({{"PingMeasurementInterval", "65535"}, {"HTMLStatusFile", page}, {"; a note", ""}});
  server.Start();
  if (!server.WaitListening(LISTEN_MS)) return aRows.Add("started", Ended(server));
  TMPGameInfo description;
  description.Map = "Isle & Sea";
  description.Players = "Ann|Bob";
  description.PlayerCount = 2;
  {
    TRecorder host(server.Port()), member(server.Port());
    // Each sends under its own handle, so both greetings must have arrived.
    for (int i = 0; i < 100 && (host.Handle() == 0 || member.Handle() == 0); ++i) {
      host.Read(10);
      member.Read(10);
    }
    host.Read(100);
    member.Read(0);
    host.Send(NET_ADDRESS_SERVER, std::string(1, static_cast<char>(TQZMessageKind::mk_JoinRoom)) + std::string(4, '\0'));
    host.Read(200);
    member.Send(NET_ADDRESS_SERVER, std::string(1, static_cast<char>(TQZMessageKind::mk_JoinRoom)) + std::string(4, '\0'));
    member.Read(200);
    TQZMemoryStream info;
    info.Write(TQZMessageKind::mk_SetGameInfo);
    info.Write(description.GetAsText());
    host.Send(NET_ADDRESS_SERVER, info.ReadAsText());
    host.Send(NET_ADDRESS_OTHERS, std::string(1, static_cast<char>(TQZMessageKind::mk_Text)) + std::string("\x05\0hello", 7));
    member.Read(400);
    host.Read(0);
    aRows.Add("host's stream", Fingerprint(host.Record));
    aRows.Add("member's stream", Fingerprint(member.Record));
  }
  WaitUntil([&] { return CountOf(server.Log(), "has disconnected") >= 2; }, 2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the window of the last write
  std::string settings = ReadText(server.SettingsPath());
  settings = Replaced(Replaced(settings, "ServerPort=" + std::to_string(server.Port()) + "\n", ""), server.Dir(), "DIR");
  aRows.Add("settings file", Fingerprint(settings));
  aRows.Add("HTML status file", Fingerprint(ReadText(page)));
  aRows.Add("XML status file", Fingerprint(ReadText(server.Dir() + "/s.xml")));
  aRows.Add("log texts", Fingerprint(LogTexts(server.Log(), server.Port())));
  server.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, label, wanted = "12345678";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--server") server = argv[i + 1];
    else if (key == "--label") label = argv[i + 1];
    else if (key == "--cases") wanted = argv[i + 1];
  }
  if (server.empty() || label.empty()) {
    std::fprintf(stderr, "usage: qz_bench_file_failures --server PATH --label LABEL [--cases 12345678]\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "qz_bench_file_failures mounts small file systems: run it as root\n");
    return 2;
  }
  const struct {
    char Key;
    const char* Name;
    void (*Run)(const std::string&, TRows&);
  } cases[] = {
      {'1', "1 status files, full disk", StatusFilesOnAFullDisk},
      {'2', "2 status file, missing folder", StatusFileInAMissingFolder},
      {'3', "3 settings file mounted", SettingsFileMountedOnItsOwn},
      {'4', "4 settings file, second name", SettingsFileWithASecondName},
      {'5', "5 settings file, full disk", SettingsFileOnAFullDisk},
      {'6', "6 log, disk filling", LogOnADiskThatFills},
      {'7', "7 standard output, full disk", StandardOutputOnAFullDisk},
      {'8', "8 normal operation", NormalOperation},
  };
  std::printf("| case | figure | %s |\n|---|---|---|\n", label.c_str());
  std::fflush(stdout);
  for (const auto& c : cases) {
    if (wanted.find(c.Key) == std::string::npos) continue;
    TRows rows(c.Name);
    try {
      c.Run(server, rows);
    } catch (const std::exception& e) {
      rows.Add("tool failure", e.what());
    }
  }
  return 0;
}
