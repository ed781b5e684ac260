/*
 * Runs a copy of the server binary as a child process and measures it through /proc, its console
 * file and its logs. The constructor picks the port, WriteSettings hands it to the program, and
 * Start, then WaitListening, bring the program up. FPid is the shared state: positive from Start
 * until Alive or Stop reaps the child, then -1. After that the memory, CPU and written-byte
 * readers return -1 or 0, so take those figures before Stop. Console and log text stays readable
 * until the destructor removes the folder.
 */
#include "ServerProcess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qzbench {

namespace fs = std::filesystem;

static std::string ReadFile(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The socket
// is closed before returning so that the server can bind the port itself.
uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free loopback port");
  close(fd);
  return ntohs(a.sin_port);
}

// Matches may overlap, since the search resumes one character further on: "aa" occurs twice in
// "aaa".
int CountOf(const std::string& aText, const std::string& aNeedle) {
  int n = 0;
  for (size_t p = aText.find(aNeedle); p != std::string::npos; p = aText.find(aNeedle, p + 1)) ++n;
  return n;
}

TServerProcess::TServerProcess(const std::string& aBinary) {
  char tmpl[] = "/tmp/qz-server-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("cannot create a temporary folder");
  FDir = tmpl;
  FExe = FDir + "/" + fs::path(aBinary).filename().string();
  fs::copy_file(aBinary, FExe);
  fs::permissions(FExe, fs::perms::owner_all);
  FConsolePath = FDir + "/console.txt";
  FPort = FreeLoopbackPort();
}

// Stops the program first, so nothing writes to the folder while it is removed. QZ_KEEP_SERVER_DIR
// keeps the folder for inspection when set to any value, even an empty one. The error code keeps
// remove_all from throwing out of a destructor.
TServerProcess::~TServerProcess() {
  Stop();
  if (!getenv("QZ_KEEP_SERVER_DIR")) {
    std::error_code ec;
    fs::remove_all(FDir, ec);
  }
}

std::string TServerProcess::SettingsText(const TKeyValues& aKeys) const {
  std::ostringstream f;
  f << "[Server]\n";
  f << "ServerPort=" << FPort << "\n";
  f << "AnnounceDedicatedServer=0\n";
  // Never reached: announcing is off, and the address is a closed loopback port anyway.
  f << "MasterServerAddressNew=http://127.0.0.1:9/\n";
  for (const auto& [k, v] : aKeys) f << k << "=" << v << "\n";
  return f.str();
}

void TServerProcess::WriteSettings(const TKeyValues& aKeys) {
  // Written whole to a new file and moved into place, so the program never reads half a file.
  std::string tmp = SettingsPath() + ".new";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename.
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << SettingsText(aKeys);
  fs::rename(tmp, SettingsPath());
}

void TServerProcess::Start(uint64_t aFdLimit, const std::vector<std::string>& aArgs) {
  std::vector<char*> argv{FExe.data()};
  // execv wants writable char pointers, so the arguments are copied; args must not change once
  // argv points into its strings.
  std::vector<std::string> args = aArgs;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string& console = FConsolePath;
  pid_t parent = getpid();
  FPid = fork();
  if (FPid < 0) throw std::runtime_error("fork failed");
  if (FPid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died between fork and prctl would send no death signal, but the child would by
    // then have another parent.
    if (getppid() != parent) _exit(127);
    if (chdir(FDir.c_str()) != 0) _exit(127);
    // Opened after the chdir, so a relative console path lands in the program's folder.
    int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Nothing else of ours may leak into the program: its descriptor count is measured.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (aFdLimit > 0) {
      rlimit r{aFdLimit, aFdLimit};
      setrlimit(RLIMIT_NOFILE, &r);
    }
    execv(FExe.c_str(), argv.data());
    // _exit skips the exit handlers and buffered output inherited from the parent. A failed setup
    // or execv thus shows up in Alive as "exit code 127".
    _exit(127);
  }
}

// waitpid with WNOHANG returns 0 while the child runs. Once it has ended, this call reaps it, and
// clearing FPid keeps Stop from signalling a process id that may be reused.
bool TServerProcess::Alive() {
  if (FPid <= 0) return false;
  int status = 0;
  if (waitpid(FPid, &status, WNOHANG) == FPid) {
    FPid = -1;
    FEnded = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                 : "exit code " + std::to_string(WEXITSTATUS(status));
    return false;
  }
  return true;
}

bool TServerProcess::WaitListening(int aTimeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    // Ends the wait early when the program has died, instead of using up the whole timeout.
    if (!Alive()) return false;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(FPort);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void TServerProcess::Stop() {
  if (FPid <= 0) return;
  kill(FPid, SIGKILL);
  int status = 0;
  // Waits for the killed child, so no zombie remains and the process is gone when Stop returns.
  waitpid(FPid, &status, 0);
  FPid = -1;
}

// aName includes the colon. strtol skips the blanks and stops at the unit: "VmRSS:    5120 kB"
// gives 5120.
long TServerProcess::StatusField(const char* aName) const {
  if (FPid <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(FPid) + "/status");
  std::string line;
  size_t n = strlen(aName);
  while (std::getline(f, line))
    if (line.compare(0, n, aName) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  return -1;
}

double TServerProcess::CpuSeconds() const {
  if (FPid <= 0) return -1;
  std::string s = ReadFile("/proc/" + std::to_string(FPid) + "/stat");
  // Fields after the command name, which is in parentheses and may hold blanks.
  size_t p = s.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream in(s.substr(p + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The text after the parenthesis starts at field 3, the state; 14 and 15 are user and system
  // time in clock ticks. With 100 ticks a second, 250 and 50 give 3.0 seconds.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string TServerProcess::Console() const { return ReadFile(FConsolePath); }

std::string TServerProcess::Log() const {
  std::string all;
  std::error_code ec;
  // With the error code, a missing Logs folder yields an empty result rather than an exception.
  for (const auto& e : fs::directory_iterator(FDir + "/Logs", ec))
    if (e.path().extension() == ".log") all += ReadFile(e.path().string());
  return all;
}

uint64_t TServerProcess::ConsoleBytes() const {
  std::error_code ec;
  uint64_t n = fs::file_size(FConsolePath, ec);
  return ec ? 0 : n;
}

uint64_t TServerProcess::LogBytes() const {
  uint64_t all = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(FDir + "/Logs", ec))
    if (e.path().extension() == ".log") {
      uint64_t n = fs::file_size(e.path(), ec);
      if (!ec) all += n;
    }
  return all;
}

uint64_t TServerProcess::WrittenBytes() const {
  if (FPid <= 0) return 0;
  std::ifstream f("/proc/" + std::to_string(FPid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (f >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

uint64_t TServerProcess::KernelSendQueueBytes() const {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the column names
  uint64_t all = 0;
  while (std::getline(f, line)) {
    // "sl: local_address rem_address st tx_queue:rx_queue ...", addresses and queues in hex.
    std::istringstream in(line);
    std::string sl, local, remote, st, queues;
    if (!(in >> sl >> local >> remote >> st >> queues)) continue;
    size_t colon = local.find(':');
    // The port is in hex: "0100007F:1F90" is port 8080. Rows for other local ports are skipped,
    // including the clients' ends of the same connections.
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != FPort) continue;
    all += std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return all;
}

int TServerProcess::Restarts() const {
  // The log receives every status line at once; the console is buffered when redirected.
  std::string log = Log();
  int n = CountOf(log, "EXCEPTION: ");
  int m = CountOf(Console(), "EXCEPTION: ");
  // The same report can reach both the log and the console, so the larger count is taken: 2 and 1
  // give 2, not 3.
  return n > m ? n : m;
}

rlim_t RaiseDescriptorLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

}  // namespace qzbench
