// A scripted HTTP server on a loopback address for tests: it records every byte a client
// sends on each connection and sends back whatever the test queues. It never blocks; the
// test services it from the same bounded loop that polls the client under test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class HttpTestServer {
 public:
  struct Connection {
    int Fd = -1;
    std::string Received;
    std::string Output;  // queued reply bytes the kernel has not taken yet
    bool PeerClosed = false;
    bool CloseWhenSent = false;

    bool HasRequest() const { return Received.find("\r\n\r\n") != std::string::npos; }
    void Send(const std::string& aBytes) { Output += aBytes; }
    // Closes once every queued byte is out.
    void Close() { CloseWhenSent = true; }
  };

  // Listens on aAddress:aPort (0 picks a free port); an address with a ":" is IPv6, and
  // then the listener takes IPv6 alone. Bound() tells whether that worked; BindError() holds
  // the errno when it did not.
  explicit HttpTestServer(const std::string& aAddress = "127.0.0.1", uint16_t aPort = 0)
      : FAddress(aAddress) {
    const bool v6 = aAddress.find(':') != std::string::npos;
    sockaddr_storage ss{};
    socklen_t length = 0;
    if (v6) {
      auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(aPort);
      ::inet_pton(AF_INET6, aAddress.c_str(), &sa.sin6_addr);
      length = sizeof sa;
    } else {
      auto& sa = reinterpret_cast<sockaddr_in&>(ss);
      sa.sin_family = AF_INET;
      sa.sin_port = htons(aPort);
      ::inet_pton(AF_INET, aAddress.c_str(), &sa.sin_addr);
      length = sizeof sa;
    }
    FListener = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (v6) ::setsockopt(FListener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&ss), length) != 0 || ::listen(FListener, 16) != 0) {
      FBindError = errno;
      ::close(FListener);
      FListener = -1;
      return;
    }
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&ss), &length);
    FPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port : reinterpret_cast<sockaddr_in&>(ss).sin_port);
  }
  ~HttpTestServer() {
    for (auto& c : FConnections)
      if (c->Fd >= 0) ::close(c->Fd);
    if (FListener >= 0) ::close(FListener);
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  bool Bound() const { return FListener >= 0; }
  int BindError() const { return FBindError; }
  uint16_t Port() const { return FPort; }
  const std::string& Address() const { return FAddress; }
  std::string BaseURL() const {
    const std::string host = FAddress.find(':') != std::string::npos ? "[" + FAddress + "]" : FAddress;
    return "http://" + host + ":" + std::to_string(FPort);
  }
  size_t Count() const { return FConnections.size(); }
  Connection& At(size_t aIndex) { return *FConnections.at(aIndex); }

  // Accepts, reads and writes whatever is ready, waiting at most aWaitMs for something.
  void Service(int aWaitMs = 1) {
    std::vector<pollfd> fds{{FListener, POLLIN, 0}};
    for (auto& c : FConnections)
      if (c->Fd >= 0)
        fds.push_back({c->Fd, static_cast<short>(POLLIN | (c->Output.empty() ? 0 : POLLOUT)), 0});
    ::poll(fds.data(), fds.size(), aWaitMs);
    while (true) {
      const int fd = ::accept4(FListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      auto c = std::make_unique<Connection>();
      c->Fd = fd;
      FConnections.push_back(std::move(c));
    }
    for (auto& c : FConnections) {
      if (c->Fd < 0) continue;
      char buffer[65536];
      while (!c->PeerClosed) {
        const ssize_t n = ::recv(c->Fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          c->Received.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          c->PeerClosed = true;
        } else {
          break;
        }
      }
      while (!c->Output.empty()) {
        const ssize_t n = ::send(c->Fd, c->Output.data(), c->Output.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          c->Output.clear();  // the client has gone; nothing more can be sent
          break;
        }
        c->Output.erase(0, static_cast<size_t>(n));
      }
      if (c->CloseWhenSent && c->Output.empty()) {
        ::close(c->Fd);
        c->Fd = -1;
      }
    }
  }

  // Polls the client and services the server until aDone holds, for at most aMaxMs and a
  // bounded number of rounds. Returns whether aDone held.
  bool PumpUntil(const std::function<void()>& aPoll, const std::function<bool()>& aDone,
                 int aMaxMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMaxMs);
    for (int round = 0; round < 1000000; ++round) {
      aPoll();
      Service();
      if (aDone()) return true;
      if (std::chrono::steady_clock::now() > deadline) break;
    }
    return aDone();
  }

 private:
  std::string FAddress;
  int FListener = -1;
  int FBindError = 0;
  uint16_t FPort = 0;
  std::vector<std::unique_ptr<Connection>> FConnections;
};
