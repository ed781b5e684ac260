// The built server as a child process in a folder of its own, and a game client that talks
// to it over loopback TCP. Every wait is bounded in time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TempDir.h"

using Clock = std::chrono::steady_clock;

inline sockaddr_in LoopbackAddress(uint16_t aPort) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(aPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = LoopbackAddress(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t length = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Holds a loopback port so that the server cannot listen on it.
class PortHolder {
 public:
  explicit PortHolder(uint16_t aPort) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = LoopbackAddress(aPort);
    FBound = ::bind(FFd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 && ::listen(FFd, 4) == 0;
  }
  ~PortHolder() { Release(); }
  bool Bound() const { return FBound; }
  void Release() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd = -1;
  bool FBound = false;
};

class ServerProcess {
 public:
  // Copies the server into aDir; its settings file and Logs folder live beside it there.
  explicit ServerProcess(const TempDir& aDir) : FDir(aDir) {
    FExe = aDir.File("Vesk_DedicatedServer");
    std::filesystem::copy_file(QZ_SERVER_BINARY, FExe, std::filesystem::copy_options::overwrite_existing);
  }
  ~ServerProcess() {
    if (FPid > 0 && !FExited) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, &FStatus, 0);
    }
    if (FOut >= 0) ::close(FOut);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Standard output goes to the file aPath (which Console() then reads) instead of a pipe.
  void OutputTo(const std::string& aPath) { FOutputFile = aPath; }

  // Starts the server with its standard output on a pipe and its working folder in aDir.
  // aWrapper runs before it (for example "unshare -n" for a network of its own); aCommand
  // and aWorkDir, when given, start it through another path from another folder.
  void Start(const std::vector<std::string>& aWrapper = {}, const std::string& aCommand = "",
             const std::string& aWorkDir = "") {
    int fds[2];
    ::pipe2(fds, O_CLOEXEC);
    FPid = ::fork();
    if (FPid == 0) {
      if (!FOutputFile.empty()) {
        const int file = ::open(FOutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(file, fds[1]);
      }
      ::dup2(fds[1], STDOUT_FILENO);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDERR_FILENO);
      // A shell that starts the tests in the background ignores SIGINT, and a test runner may
      // block signals; the server is to meet the dispositions an operator's terminal gives it.
      for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::chdir((aWorkDir.empty() ? FDir.Dir() : aWorkDir).c_str()) != 0) ::_exit(126);
      std::vector<std::string> args = aWrapper;
      args.push_back(aCommand.empty() ? FExe : aCommand);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    FOut = fds[0];
    ::fcntl(FOut, F_SETFL, O_NONBLOCK);
  }

  pid_t Pid() const { return FPid; }
  const std::string& Exe() const { return FExe; }

  // Everything the server has written to standard output so far.
  const std::string& Console() {
    Drain(0);
    return FConsole;
  }

  // Waits until aDone holds, calling aPump meanwhile, for at most aSeconds.
  bool WaitUntil(const std::function<bool()>& aDone, double aSeconds,
                 const std::function<void()>& aPump = {}) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(aSeconds);
    for (int round = 0; round < 1000000; ++round) {
      Drain(aPump ? 1 : 20);
      if (aPump) aPump();
      if (aDone()) return true;
      if (Clock::now() > deadline) break;
    }
    return aDone();
  }
  // Waits until the console holds aText at least aCount times.
  bool WaitForConsole(const std::string& aText, double aSeconds, size_t aCount = 1,
                      const std::function<void()>& aPump = {}) {
    return WaitUntil([&] { return Occurrences(FConsole, aText) >= aCount; }, aSeconds, aPump);
  }

  // Waits for the process to end; true with its wait status when it did within aSeconds.
  bool WaitForExit(double aSeconds) {
    WaitUntil([&] {
      if (!FExited && ::waitpid(FPid, &FStatus, WNOHANG) == FPid) FExited = true;
      return FExited;
    }, aSeconds);
    Drain(0);
    return FExited;
  }
  int Status() const { return FStatus; }

  static size_t Occurrences(const std::string& aText, const std::string& aPiece) {
    size_t n = 0;
    for (size_t p = aText.find(aPiece); p != std::string::npos; p = aText.find(aPiece, p + 1)) ++n;
    return n;
  }

 private:
  void Drain(int aWaitMs) {
    if (!FOutputFile.empty()) {
      if (aWaitMs > 0) ::poll(nullptr, 0, aWaitMs);
      FConsole = FDir.Read(FOutputFile);
      return;
    }
    if (FOut < 0) return;
    pollfd p{FOut, POLLIN, 0};
    ::poll(&p, 1, aWaitMs);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(FOut, buffer, sizeof buffer);
      if (n <= 0) break;
      FConsole.append(buffer, static_cast<size_t>(n));
    }
  }

  const TempDir& FDir;
  std::string FExe;
  pid_t FPid = -1;
  int FOut = -1;
  int FStatus = 0;
  bool FExited = false;
  std::string FOutputFile;
  std::string FConsole;
};

// One packet of the game protocol as the client sees it.
struct Packet {
  int32_t Sender = 0;
  int32_t Recipient = 0;
  std::string Payload;
  uint8_t Kind() const { return Payload.empty() ? 255 : static_cast<uint8_t>(Payload[0]); }
  // The text of a text kind: a 16-bit length and the bytes after the kind byte.
  std::string Text() const {
    if (Payload.size() < 3) return "";
    uint16_t length;
    std::memcpy(&length, Payload.data() + 1, 2);
    return Payload.substr(3, length);
  }
  int32_t Number() const {
    int32_t n = 0;
    if (Payload.size() >= 5) std::memcpy(&n, Payload.data() + 1, 4);
    return n;
  }
};

class GameClient {
 public:
  // aReceiveBuffer > 0 shrinks the socket's receive buffer before connecting, for a client that
  // stops reading.
  explicit GameClient(uint16_t aPort, int aReceiveBuffer = 0) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (aReceiveBuffer > 0) ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &aReceiveBuffer, sizeof aReceiveBuffer);
    const sockaddr_in sa = LoopbackAddress(aPort);
    FConnected = ::connect(FFd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::fcntl(FFd, F_SETFL, O_NONBLOCK);
  }
  ~GameClient() {
    if (FFd >= 0) ::close(FFd);
  }
  GameClient(const GameClient&) = delete;
  GameClient& operator=(const GameClient&) = delete;

  bool Connected() const { return FConnected; }
  // Ends the connection cleanly: no more sending, then everything the server still sends is
  // read until it ends the stream too (for at most aSeconds).
  bool Finish(double aSeconds) {
    ::shutdown(FFd, SHUT_WR);
    const auto deadline = Clock::now() + std::chrono::duration<double>(aSeconds);
    char buffer[65536];
    for (int round = 0; round < 100000 && Clock::now() < deadline; ++round) {
      pollfd p{FFd, POLLIN, 0};
      ::poll(&p, 1, 20);
      const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    return false;
  }
  // Vanishes: the server sees a reset.
  void Reset() {
    const linger l{1, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(FFd);
    FFd = -1;
  }

  void Send(int32_t aSender, int32_t aRecipient, const std::string& aPayload) {
    std::string bytes(12, '\0');
    const uint32_t length = static_cast<uint32_t>(aPayload.size());
    std::memcpy(bytes.data(), &aSender, 4);
    std::memcpy(bytes.data() + 4, &aRecipient, 4);
    std::memcpy(bytes.data() + 8, &length, 4);
    SendBytes(bytes + aPayload);
  }
  // All of aBytes (packets or parts of them), waiting while the server does not take more, for
  // at most 10 seconds.
  void SendBytes(const std::string& bytes) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (size_t done = 0; done < bytes.size() && Clock::now() < deadline;) {
      const ssize_t n = ::send(FFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{FFd, POLLOUT, 0};
        ::poll(&p, 1, 20);
      } else {
        break;
      }
    }
  }
  static std::string NumberPayload(uint8_t aKind, int32_t aNumber) {
    std::string p(5, '\0');
    p[0] = static_cast<char>(aKind);
    std::memcpy(p.data() + 1, &aNumber, 4);
    return p;
  }

  // Reads the next packet whatever its kind, taking from the socket no more than that packet's
  // bytes, as a client that reads packet by packet does; false at the end of the stream or
  // after aSeconds.
  bool NextPacket(Packet& aPacket, double aSeconds) {
    if (!FPackets.empty()) {
      aPacket = FPackets.front();
      FPackets.erase(FPackets.begin());
      return true;
    }
    const auto deadline = Clock::now() + std::chrono::duration<double>(aSeconds);
    auto fill = [&](size_t aSize) {
      char buffer[65536];
      for (int round = 0; round < 1000000 && FBuffer.size() < aSize; ++round) {
        const ssize_t n = ::recv(FFd, buffer, std::min(sizeof buffer, aSize - FBuffer.size()), 0);
        if (n > 0) {
          FBuffer.append(buffer, static_cast<size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR) || Clock::now() > deadline) return false;
        pollfd p{FFd, POLLIN, 0};
        ::poll(&p, 1, 20);
      }
      return FBuffer.size() >= aSize;
    };
    if (!fill(12)) return false;
    uint32_t length;
    std::memcpy(&length, FBuffer.data() + 8, 4);
    return fill(12 + size_t{length}) && CutPacket(aPacket);
  }

  // Reads the next packet of kind aKind, keeping the others, for at most aSeconds.
  bool WaitFor(uint8_t aKind, Packet& aPacket, double aSeconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(aSeconds);
    for (int round = 0; round < 100000; ++round) {
      for (size_t i = 0; i < FPackets.size(); ++i)
        if (FPackets[i].Kind() == aKind) {
          aPacket = FPackets[i];
          FPackets.erase(FPackets.begin() + static_cast<long>(i));
          return true;
        }
      if (Clock::now() > deadline) return false;
      Read(20);
    }
    return false;
  }

 private:
  void Read(int aWaitMs) {
    pollfd p{FFd, POLLIN, 0};
    ::poll(&p, 1, aWaitMs);
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      FBuffer.append(buffer, static_cast<size_t>(n));
    }
    for (Packet packet; CutPacket(packet);) FPackets.push_back(packet);
  }
  // Cuts the first whole packet off the bytes read; false while they hold none.
  bool CutPacket(Packet& aPacket) {
    if (FBuffer.size() < 12) return false;
    uint32_t length;
    std::memcpy(&length, FBuffer.data() + 8, 4);
    if (FBuffer.size() < 12 + size_t{length}) return false;
    std::memcpy(&aPacket.Sender, FBuffer.data(), 4);
    std::memcpy(&aPacket.Recipient, FBuffer.data() + 4, 4);
    aPacket.Payload = FBuffer.substr(12, length);
    FBuffer.erase(0, 12 + size_t{length});
    return true;
  }

  int FFd = -1;
  bool FConnected = false;
  std::string FBuffer;
  std::vector<Packet> FPackets;
};
