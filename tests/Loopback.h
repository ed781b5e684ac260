// Plain client sockets on 127.0.0.1 for tests that run a real listening server in the same
// thread: every wait is a bounded loop that keeps polling the server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace loopback {

inline int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Calls aStep until aDone holds, at most aMaxSteps times and aMaxMs milliseconds.
inline bool PollUntil(const std::function<void()>& aStep, const std::function<bool()>& aDone,
                      int aMaxSteps = 20000, int aMaxMs = 5000) {
  const int64_t end = NowMs() + aMaxMs;
  for (int i = 0; i < aMaxSteps && NowMs() < end; ++i) {
    if (aDone()) return true;
    aStep();
  }
  return aDone();
}

// Tries ports below the range the system hands out to outgoing connections, starting at a place
// that differs between test processes; aTryListen returns true once it listens.
inline uint16_t ListenOnFreePort(const std::function<bool(uint16_t)>& aTryListen) {
  static unsigned next = static_cast<unsigned>(::getpid()) * 7919u;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const auto port = static_cast<uint16_t>(20000 + (next++ % 12000));
    if (aTryListen(port)) return port;
  }
  throw std::runtime_error("no free port");
}

class Client {
 public:
  // aReceiveBuffer > 0 shrinks the socket's receive buffer before connecting, so that a client
  // that stops reading fills up quickly.
  explicit Client(uint16_t aPort, int aReceiveBuffer = 0) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (aReceiveBuffer > 0)
      ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &aReceiveBuffer, sizeof aReceiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(aPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
    timeval tv{2, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(const std::string& aBytes) {
    size_t done = 0;
    while (done < aBytes.size()) {
      const ssize_t n = ::send(FFd, aBytes.data() + done, aBytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      done += static_cast<size_t>(n);
    }
  }

  // Reads what is there without waiting, at most aMax bytes; notes an end of stream or a reset.
  size_t ReadAvailable(size_t aMax = SIZE_MAX) {
    char buf[65536];
    size_t total = 0;
    while (total < aMax && !Eof && ResetErrno == 0) {
      const size_t want = std::min(sizeof buf, aMax - total);
      const ssize_t n = ::recv(FFd, buf, want, MSG_DONTWAIT);
      if (n > 0) {
        Received.append(buf, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
      } else if (n == 0) {
        Eof = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ResetErrno = errno;
      } else {
        break;
      }
    }
    return total;
  }

  // Closes with a reset instead of a clean end of stream.
  void Reset() {
    linger lg{1, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    Close();
  }

  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

  int Fd() const { return FFd; }

  std::string Received;
  bool Eof = false;
  int ResetErrno = 0;

 private:
  int FFd = -1;
};

// aLength bytes of a pattern that shows any loss, repetition or reordering.
inline std::string Pattern(size_t aLength, uint32_t aSeed = 1) {
  std::string s(aLength, '\0');
  uint32_t x = aSeed * 2654435761u + 1;
  for (size_t i = 0; i < aLength; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace loopback
