#include "Platform/TcpServer.h"

#include "Platform/Memory.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Whether an accept now would leave the reserve free. Descriptors are handed out lowest first,
// so the one a probe gets is the one the accept would get, and all below it are in use.
bool DescriptorsToSpare(int aAnyFd) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return true;
  const int probe = ::fcntl(aAnyFd, F_DUPFD_CLOEXEC, 0);
  if (probe < 0) return false;
  ::close(probe);
  return static_cast<rlim_t>(probe) + TCP_DESCRIPTOR_RESERVE < lim.rlim_cur;
}

bool IsExhaustion(int aErrno) {
  return aErrno == EMFILE || aErrno == ENFILE || aErrno == ENOBUFS || aErrno == ENOMEM;
}

// Input of a lingering socket is read only to be thrown away.
constexpr size_t DRAIN_CHUNK = 16 * 1024;
constexpr int DRAIN_READS_PER_EVENT = 4;

}  // namespace

// ---------------------------------------------------------------------------------------------
// TTcpSocket

int TTcpSocket::Get(void* aBuffer, int aSize) {
  if (FState != TState::Connected || aSize <= 0) return 0;
  const ssize_t n = ::recv(FFd, aBuffer, static_cast<size_t>(aSize), MSG_DONTWAIT);
  if (n > 0) return static_cast<int>(n);
  if (n == 0)
    FPeerClosed = true;
  else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    FReadErrno = errno;
  return 0;
}

bool TTcpSocket::Send(const void* aData, size_t aLength) {
  if (FState != TState::Connected) return false;
  if (aLength > TCP_OUTPUT_LIMIT - OutputPending()) return false;
  if (aLength == 0) return true;
  const auto* bytes = static_cast<const uint8_t*>(aData);
  const size_t before = OutputPending();
  FOutput.insert(FOutput.end(), bytes, bytes + aLength);
  FServer.CountBacklog(before, before + aLength);
  if (before + aLength > FPeakPending) FPeakPending = before + aLength;
  FServer.Queue(*this);
  return true;
}

// ---------------------------------------------------------------------------------------------
// TTcpServer

TTcpServer::TTcpServer()
    : FAcceptFailed(new TTcpSocket(*this)), FEvents(new epoll_event[TCP_EVENTS_PER_POLL]) {}

TTcpServer::~TTcpServer() { Disconnect(); }

void TTcpServer::ReportError(const std::string& aOperation, int aErrno, TTcpSocket* aSocket) {
  if (OnError)
    OnError(aOperation + " [" + std::to_string(aErrno) + "]: " + std::strerror(aErrno), aSocket);
}

bool TTcpServer::Listen(uint16_t aPort, const std::string& aAddress) {
  Disconnect();
  FListener.reset(new TTcpSocket(*this));
  TTcpSocket& listener = *FListener;

  auto fail = [&](const char* aOperation) {
    const int err = errno;
    if (listener.FFd >= 0) ::close(listener.FFd);
    listener.FFd = -1;
    listener.FState = TTcpSocket::TState::Closed;
    ReportError(aOperation, err, &listener);
    return false;
  };

  if (FEpoll < 0) FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0) return fail("Error on epoll_create");
  listener.FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener.FFd < 0) return fail("Error on socket");
  const int one = 1;
  if (ReuseAddress && ::setsockopt(listener.FFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail("Error on setsockopt");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(aPort);
  if (::inet_pton(AF_INET, aAddress.c_str(), &addr.sin_addr) != 1) {
    errno = EINVAL;
    return fail("Error on bind");
  }
  if (::bind(listener.FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("Error on bind");
  if (::listen(listener.FFd, TCP_LISTEN_BACKLOG) != 0) return fail("Error on Listen");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &listener;
  if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, listener.FFd, &ev) != 0) return fail("Error on epoll_ctl");
  listener.FState = TTcpSocket::TState::Listening;
  return true;
}

uint16_t TTcpServer::Port() const {
  if (!FListener || FListener->FFd < 0) return 0;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(FListener->FFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

void TTcpServer::CallAction() {
  if (FEpoll < 0 || !FListener || FListener->FState != TTcpSocket::TState::Listening) return;
  struct TDispatching {
    bool& Flag;
    explicit TDispatching(bool& aFlag) : Flag(aFlag) { Flag = true; }
    ~TDispatching() { Flag = false; }
  } dispatching(FDispatching);
  // What was sent since the last poll (a ping round, a kick's last message) goes out now.
  FlushQueued(true);
  if (FEpoll < 0) return;
  ResumeAcceptIfDue(NowMs());

  const int n = ::epoll_wait(FEpoll, FEvents.get(), TCP_EVENTS_PER_POLL, Timeout);
  if (n < 0 && errno != EINTR) ReportError("Error on epoll_wait", errno, nullptr);
  if (!Dispatch(n)) return;
  const int64_t now = NowMs();
  ExpireLingering(now);
  FlushQueued(false);
  Reap();
  SweepIdleOutput(now);
}

bool TTcpServer::Dispatch(int aCount) {
  for (int i = 0; i < aCount; ++i) {
    auto* socket = static_cast<TTcpSocket*>(FEvents[i].data.ptr);
    const uint32_t events = FEvents[i].events;
    // A socket closed by an earlier event of this pass stays allocated until Reap.
    switch (socket->FState) {
      case TTcpSocket::TState::Listening:
        Accept();
        break;
      case TTcpSocket::TState::Connected:
        if (events & EPOLLOUT) {
          socket->FBlocked = false;
          Queue(*socket);
        }
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Receive(*socket, events);
        break;
      case TTcpSocket::TState::Lingering:
        if (events & EPOLLOUT) {
          socket->FBlocked = false;
          Queue(*socket);
        }
        if (events & EPOLLERR)
          CloseNow(*socket);  // reset: nothing more can be delivered
        else if (events & (EPOLLIN | EPOLLHUP))
          DrainLingering(*socket);
        break;
      case TTcpSocket::TState::Closed:
        break;
    }
    if (FEpoll < 0) return false;  // disconnected from inside a callback: nothing left to serve
  }
  return true;
}

void TTcpServer::Accept() {
  for (int i = 0; i < TCP_ACCEPT_BATCH; ++i) {
    // Short of the reserve, the client waits in the backlog as if no descriptor were left.
    const bool spare = DescriptorsToSpare(FListener->FFd);
    const int fd = spare ? ::accept4(FListener->FFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC) : -1;
    if (fd < 0) {
      const int err = spare ? errno : EMFILE;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR) continue;
      if (IsExhaustion(err)) {
        // The kernel checks for a free descriptor before it looks at the queue, so after the
        // first accept of a batch this failure does not mean that a client waits. The next
        // poll tells: the listening socket is readable again only if one does.
        if (i > 0) return;
        // Level-triggered readiness would repeat the failure on every poll: rest the listening
        // socket, and report the episode once.
        PauseAccept(NowMs());
        if (FAcceptFailing) return;
        FAcceptFailing = true;
      }
      ReportError("Error on accept", err, FAcceptFailed.get());
      return;
    }
    FAcceptFailing = false;
    // Writes are already gathered per poll pass; Nagle's algorithm would only add delay.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &TCP_KERNEL_UNSENT_LIMIT, sizeof TCP_KERNEL_UNSENT_LIMIT);

    auto owned = std::unique_ptr<TTcpSocket>(new TTcpSocket(*this));
    TTcpSocket& socket = *owned;
    socket.FFd = fd;
    socket.FState = TTcpSocket::TState::Connected;
    FConnections.push_back(std::move(owned));
    socket.FOwnerList = &FConnections;
    socket.FSelf = std::prev(FConnections.end());
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &socket;
    socket.FMask = EPOLLIN;
    if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
      const int err = errno;
      CloseNow(socket);
      ReportError("Error on accept", err, FAcceptFailed.get());
      return;
    }
    if (OnAccept) OnAccept(socket);
    if (FListener->FState != TTcpSocket::TState::Listening) return;
  }
}

void TTcpServer::PauseAccept(int64_t aNow) {
  FAcceptResumeAt = aNow + TCP_ACCEPT_PAUSE_MS;
  FDescriptorFreed = false;
  if (FAcceptPaused) return;
  epoll_event ev{};
  ev.data.ptr = FListener.get();
  ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, FListener->FFd, &ev);
  FAcceptPaused = true;
}

void TTcpServer::ResumeAcceptIfDue(int64_t aNow) {
  if (!FAcceptPaused || (!FDescriptorFreed && aNow < FAcceptResumeAt)) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = FListener.get();
  ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, FListener->FFd, &ev);
  FAcceptPaused = false;
}

void TTcpServer::Receive(TTcpSocket& aSocket, uint32_t aEvents) {
  if (OnReceive) OnReceive(aSocket);
  if (aSocket.FState != TTcpSocket::TState::Connected) return;  // the owner closed it meanwhile
  if (aSocket.FReadErrno == 0 && !aSocket.FPeerClosed && (aEvents & EPOLLERR)) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(aSocket.FFd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
      aSocket.FReadErrno = err;
  }
  if (aSocket.FReadErrno != 0) {
    const int err = aSocket.FReadErrno;
    CloseNow(aSocket);
    ReportError("Get error", err, &aSocket);
    if (OnDisconnect) OnDisconnect(aSocket);
  } else if (aSocket.FPeerClosed) {
    CloseNow(aSocket);
    if (OnDisconnect) OnDisconnect(aSocket);
  }
}

void TTcpServer::SetUserData(TTcpSocket& aSocket, int32_t aUserData) {
  Unindex(aSocket);
  aSocket.FUserData = aUserData;
  if (aUserData != 0 && aSocket.FState == TTcpSocket::TState::Connected)
    FByUserData[aUserData] = &aSocket;
}

TTcpSocket* TTcpServer::Find(int32_t aUserData) const {
  const auto it = FByUserData.find(aUserData);
  return it == FByUserData.end() ? nullptr : it->second;
}

void TTcpServer::Unindex(TTcpSocket& aSocket) {
  const auto it = FByUserData.find(aSocket.FUserData);
  if (it != FByUserData.end() && it->second == &aSocket) FByUserData.erase(it);
}

void TTcpServer::MoveTo(TTcpSocket& aSocket, TList& aList) {
  aList.splice(aList.end(), *aSocket.FOwnerList, aSocket.FSelf);
  aSocket.FOwnerList = &aList;
}

void TTcpServer::Queue(TTcpSocket& aSocket) {
  if (aSocket.FQueued) return;
  aSocket.FQueued = true;
  FQueue.push_back(&aSocket);
}

void TTcpServer::FlushQueued(bool aLetInputIn) {
  // Writes can end connections, and their callbacks can queue more: work on a snapshot. Its
  // sockets count as unqueued from the start, so bytes sent to one of them while the flush runs
  // queue it again.
  FFlushing.swap(FQueue);
  for (TTcpSocket* socket : FFlushing) socket->FQueued = false;
  // What the owner sent between two polls can be long (a ping round writes to every
  // connection): that flush looks at the input after every slice, so what arrives meanwhile is
  // relayed at once instead of behind the whole round. The sockets it queues are written first,
  // at most one slice of them per slice, so the flush takes at most twice as long however busy
  // the input is; the rest wait for the next flush. The flush after dispatching writes what the
  // pass gathered in one go, so that busy connections keep one write per pass.
  std::vector<TTcpSocket*> urgent;
  size_t next = 0, nextUrgent = 0, written = 0;
  auto keepUrgent = [&] {
    if (FEpoll >= 0) FQueue.insert(FQueue.end(), urgent.begin() + static_cast<ptrdiff_t>(nextUrgent), urgent.end());
  };
  try {
    while (next < FFlushing.size()) {
      TTcpSocket* socket = FFlushing[next++];
      if (socket->FState == TTcpSocket::TState::Closed || socket->FBlocked) continue;
      WriteOut(*socket);
      if (!aLetInputIn || ++written % TCP_FLUSH_SLICE != 0 || next == FFlushing.size()) continue;
      const int n = ::epoll_wait(FEpoll, FEvents.get(), TCP_EVENTS_PER_POLL, 0);
      if (n > 0 && !Dispatch(n)) break;
      urgent.insert(urgent.end(), FQueue.begin(), FQueue.end());  // they stay marked as queued
      FQueue.clear();
      for (size_t k = 0; k < TCP_FLUSH_SLICE && nextUrgent < urgent.size(); ++k) {
        TTcpSocket* other = urgent[nextUrgent++];
        other->FQueued = false;
        if (other->FState != TTcpSocket::TState::Closed && !other->FBlocked) WriteOut(*other);
      }
    }
  } catch (...) {
    // An owner's callback raised: the sockets not yet written keep their place in the queue.
    keepUrgent();
    for (size_t i = next; i < FFlushing.size(); ++i) Queue(*FFlushing[i]);
    FFlushing.clear();
    throw;
  }
  keepUrgent();
  FFlushing.clear();
}

void TTcpServer::WriteOut(TTcpSocket& aSocket) {
  const size_t pending = aSocket.OutputPending();
  if (pending > 0) {
    ++FWriteCalls;
    const ssize_t n = ::send(aSocket.FFd, aSocket.FOutput.data() + aSocket.FOutputHead, pending,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) {
        Queue(aSocket);
        return;
      }
      if (err != EAGAIN && err != EWOULDBLOCK) {
        const bool lingering = aSocket.FState == TTcpSocket::TState::Lingering;
        CloseNow(aSocket);
        // A broken pipe ends the connection like any other write error: the owner hears of it
        // here, so no client record outlives its socket.
        if (!lingering) ReportError("Send error", err, &aSocket);
        return;
      }
    } else {
      aSocket.FOutputHead += static_cast<size_t>(n);
      CountBacklog(pending, pending - static_cast<size_t>(n));
    }
  }

  if (aSocket.OutputPending() == 0) {
    if (aSocket.FOutput.capacity() > TCP_OUTPUT_KEEP)
      // A busy connection's own churn, not counted toward a trim: it grows again within passes,
      // and giving its pages back would only make it touch fresh ones.
      std::vector<uint8_t>().swap(aSocket.FOutput);
    else
      aSocket.FOutput.clear();
    aSocket.FOutputHead = 0;
    aSocket.FBlocked = false;
    if (aSocket.FState == TTcpSocket::TState::Lingering) FinishLingering(aSocket);
  } else {
    aSocket.FBlocked = true;
    // Keep the waiting bytes at the front once the written part outweighs them.
    if (aSocket.FOutputHead >= aSocket.OutputPending()) {
      aSocket.FOutput.erase(aSocket.FOutput.begin(),
                            aSocket.FOutput.begin() + static_cast<ptrdiff_t>(aSocket.FOutputHead));
      aSocket.FOutputHead = 0;
    }
  }
  if (aSocket.FState != TTcpSocket::TState::Closed) Watch(aSocket);
}

void TTcpServer::Watch(TTcpSocket& aSocket) {
  // EPOLLOUT stays armed only while bytes wait for the kernel, or level-triggered polling would
  // wake on every pass; input is no longer watched once the peer has ended its stream.
  const uint32_t mask = (aSocket.FPeerClosed ? 0u : uint32_t{EPOLLIN}) |
                        (aSocket.FBlocked ? uint32_t{EPOLLOUT} : 0u);
  if (mask == aSocket.FMask) return;
  epoll_event ev{};
  ev.events = mask;
  ev.data.ptr = &aSocket;
  ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, aSocket.FFd, &ev);
  aSocket.FMask = mask;
}

void TTcpServer::Close(TTcpSocket& aSocket) {
  if (aSocket.FState == TTcpSocket::TState::Connected) CloseNow(aSocket);
}

void TTcpServer::Shutdown(TTcpSocket& aSocket) {
  if (aSocket.FState != TTcpSocket::TState::Connected) return;
  Unindex(aSocket);
  aSocket.FState = TTcpSocket::TState::Lingering;
  aSocket.FLingerDeadline = NowMs() + TCP_LINGER_MS;
  MoveTo(aSocket, FLingering);
  // Unread input at close time would make the kernel answer with a reset, and many stacks
  // discard what they had not yet handed to the application when a reset arrives.
  DrainLingering(aSocket);
  if (aSocket.FState == TTcpSocket::TState::Lingering && !aSocket.FBlocked) WriteOut(aSocket);
}

void TTcpServer::DrainLingering(TTcpSocket& aSocket) {
  uint8_t scratch[DRAIN_CHUNK];
  for (int i = 0; i < DRAIN_READS_PER_EVENT && !aSocket.FPeerClosed; ++i) {
    const ssize_t n = ::recv(aSocket.FFd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) {
      aSocket.FPeerClosed = true;
      break;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (errno == EINTR) continue;
    CloseNow(aSocket);  // reset by the peer: nothing left to deliver
    return;
  }
  if (!aSocket.FPeerClosed) return;
  if (aSocket.OutputPending() == 0) {
    CloseNow(aSocket);
  } else {
    // The peer has ended its side but may still read: stop polling for input, keep writing.
    Watch(aSocket);
  }
}

void TTcpServer::FinishLingering(TTcpSocket& aSocket) {
  if (aSocket.FPeerClosed) {
    CloseNow(aSocket);
  } else if (!aSocket.FWriteShut) {
    ::shutdown(aSocket.FFd, SHUT_WR);
    aSocket.FWriteShut = true;
  }
}

void TTcpServer::ExpireLingering(int64_t aNow) {
  while (!FLingering.empty() && FLingering.front()->FLingerDeadline <= aNow)
    CloseNow(*FLingering.front());
}

void TTcpServer::CloseNow(TTcpSocket& aSocket) {
  Unindex(aSocket);
  if (aSocket.FFd >= 0) ::close(aSocket.FFd);  // also leaves the epoll set
  aSocket.FFd = -1;
  aSocket.FState = TTcpSocket::TState::Closed;
  CountBacklog(aSocket.OutputPending(), 0);
  ReleaseOutput(aSocket);
  if (aSocket.FOwnerList) MoveTo(aSocket, FDead);
  FDescriptorFreed = true;
}

void TTcpServer::ReleaseOutput(TTcpSocket& aSocket) {
  NoteReleased(aSocket.FOutput.capacity());
  std::vector<uint8_t>().swap(aSocket.FOutput);
  aSocket.FOutputHead = 0;
}

void TTcpServer::SweepIdleOutput(int64_t aNow) {
  if (aNow < FNextSweep) return;
  FNextSweep = aNow + TCP_OUTPUT_SWEEP_MS;
  for (const auto& socket : FConnections) {
    const size_t used = std::max(socket->FPeakPending, socket->FPeakBefore);
    const size_t kept = std::max(TCP_OUTPUT_IDLE_KEEP, TCP_OUTPUT_IDLE_SLACK * used);
    if (socket->OutputPending() == 0 && socket->FOutput.capacity() > kept) ReleaseOutput(*socket);
    socket->FPeakBefore = socket->FPeakPending;
    socket->FPeakPending = 0;
  }
  // What this sweep and everything since the last freed (dropped connections, released receive
  // buffers) goes back to the system here, at most once a sweep.
  TrimReleased();
}

TTcpSocket* TTcpServer::OverOutputTotal() {
  while (FOutputBeyond > OutputTotalLimit) {
    // On a tie a lingering socket goes first: closing it costs no client anything more.
    TTcpSocket* largest = nullptr;
    for (TList* list : {&FLingering, &FConnections})
      for (const auto& socket : *list)
        if (!largest || socket->OutputPending() > largest->OutputPending()) largest = socket.get();
    if (largest == nullptr) return nullptr;
    if (largest->FState == TTcpSocket::TState::Connected) return largest;
    CloseNow(*largest);
  }
  return nullptr;
}

void TTcpServer::Reap() {
  // A socket still in the write queue is dropped from it at the next flush, then freed.
  FDead.remove_if([](const std::unique_ptr<TTcpSocket>& aSocket) { return !aSocket->FQueued; });
}

void TTcpServer::Disconnect() {
  for (TList* list : {&FConnections, &FLingering}) {
    for (const auto& socket : *list)
      if (socket->OutputPending() > 0)
        (void)::send(socket->FFd, socket->FOutput.data() + socket->FOutputHead, socket->OutputPending(),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    while (!list->empty()) CloseNow(*list->front());
  }
  FQueue.clear();
  if (!FDispatching) FDead.clear();  // else the pass still holds events that point to them
  FByUserData.clear();
  if (FListener) {
    if (FListener->FFd >= 0) ::close(FListener->FFd);
    FListener->FFd = -1;
    FListener->FState = TTcpSocket::TState::Closed;
  }
  if (FEpoll >= 0) ::close(FEpoll);
  FEpoll = -1;
  FAcceptPaused = FAcceptFailing = FDescriptorFreed = false;
}
