#include "Swarm.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace qzbench {

namespace {

constexpr uint32_t RELAY_MAGIC = 0x514B5A31;
constexpr size_t RELAY_FIXED = 27;  // text bytes besides the fill
// Parse ends a connection whose header announces more than this. A relay payload has 30 bytes
// besides its fill, so the largest fill that passes is 10210.
constexpr uint32_t MAX_PAYLOAD = 10240;
constexpr size_t READ_CHUNK = 65536;
constexpr int32_t FIRST_RAW_HANDLE = 15;

// Low byte first: 300 goes out as 2C 01 00 00. Get32 reads the same order, whatever the byte order
// of the machine.
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Each byte is widened before the shift, since a promoted byte of 0x80 or more shifted by 24 would
// not fit a signed int.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint64_t Get64(const uint8_t* p) { return static_cast<uint64_t>(Get32(p)) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

// 32-bit FNV-1a; the product wraps modulo 2^32 on purpose, which unsigned arithmetic defines.
uint32_t Fnv1a(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// The fill of a relayed packet is a function of who sent it and its place in the stream, so a
// receiver can check every byte without a copy of what was sent.
void AppendFill(std::vector<uint8_t>& b, uint32_t aSenderId, TChannel aChannel, uint32_t aSeq, uint16_t aFill) {
  // Channel, sequence number and sender land in separate bit ranges, so streams differ in their
  // seeds. Bits 36 to 39 come from the constant alone and are not zero, so the seed cannot be
  // zero, a state xorshift would never leave.
  uint64_t x = (static_cast<uint64_t>(aSenderId) << 40) ^ (static_cast<uint64_t>(aSeq) << 4) ^
               static_cast<uint64_t>(aChannel) ^ 0x9E3779B97F4A7C15ull;
  for (uint16_t i = 0; i < aFill; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b.push_back(static_cast<uint8_t>(x));
  }
}

// aDirect counts only for the Direct channel; the room channels map to fixed addresses, so OnRelay
// can pass 0 for it.
uint32_t RecipientOf(TChannel aChannel, int32_t aDirect) {
  switch (aChannel) {
    case TChannel::All: return static_cast<uint32_t>(NET_ADDRESS_ALL);
    case TChannel::Others: return static_cast<uint32_t>(NET_ADDRESS_OTHERS);
    case TChannel::Host: return static_cast<uint32_t>(NET_ADDRESS_HOST);
    case TChannel::Direct: break;
  }
  return static_cast<uint32_t>(aDirect);
}

}  // namespace

// The monotonic clock does not jump when the wall clock is set, so deadlines hold. Sender and
// receiver share this process, so a time stamped into a packet can be subtracted on arrival.
uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::vector<uint8_t> BuildRelayPacket(int32_t aSenderHandle, int32_t aRecipient, uint32_t aSenderId,
                                      TChannel aChannel, bool aStrict, uint32_t aSeq, uint64_t aTimeNs,
                                      uint16_t aFill) {
  std::vector<uint8_t> b;
  BuildRelayInto(b, aSenderHandle, aRecipient, aSenderId, aChannel, aStrict, aSeq, aTimeNs, aFill);
  return b;
}

// Layout: a 12-byte header (sender, recipient, payload length), the kind byte, a 2-byte text
// length, then the text. With a fill of 100 the text is 127 bytes, the payload 130 and the packet
// 142. The buffer is cleared but keeps its capacity, so a reused one seldom allocates.
void BuildRelayInto(std::vector<uint8_t>& b, int32_t aSenderHandle, int32_t aRecipient, uint32_t aSenderId,
                    TChannel aChannel, bool aStrict, uint32_t aSeq, uint64_t aTimeNs, uint16_t aFill) {
  b.clear();
  size_t text = RELAY_FIXED + aFill;
  b.reserve(12 + 3 + text);
  Put32(b, static_cast<uint32_t>(aSenderHandle));
  Put32(b, static_cast<uint32_t>(aRecipient));
  Put32(b, static_cast<uint32_t>(3 + text));
  b.push_back(static_cast<uint8_t>(TQZMessageKind::mk_Commands));
  Put16(b, static_cast<uint16_t>(text));
  // The checksum starts here, so it covers the text but neither the header nor the kind and length
  // before it.
  size_t start = b.size();
  Put32(b, RELAY_MAGIC);
  Put32(b, aSenderId);
  b.push_back(static_cast<uint8_t>(static_cast<uint8_t>(aChannel) | (aStrict ? 0x80 : 0)));
  Put32(b, aSeq);
  // The low half goes first, as Get64 expects.
  Put32(b, static_cast<uint32_t>(aTimeNs));
  Put32(b, static_cast<uint32_t>(aTimeNs >> 32));
  Put16(b, aFill);
  AppendFill(b, aSenderId, aChannel, aSeq, aFill);
  Put32(b, Fnv1a(b.data() + start, b.size() - start));
}

std::vector<uint8_t> BuildServerPacket(int32_t aSenderHandle, TQZMessageKind aKind, int32_t aNumber,
                                       const std::string& aText) {
  std::vector<uint8_t> b;
  Put32(b, static_cast<uint32_t>(aSenderHandle));
  Put32(b, static_cast<uint32_t>(NET_ADDRESS_SERVER));
  // A placeholder for the payload length, filled in once the body has been written and its size is
  // known.
  Put32(b, 0);
  b.push_back(static_cast<uint8_t>(aKind));
  switch (PacketFormatOf(aKind)) {
    case TQZPacketFormat::pfNoData: break;
    case TQZPacketFormat::pfNumber: Put32(b, static_cast<uint32_t>(aNumber)); break;
    case TQZPacketFormat::pfText:
      Put16(b, static_cast<uint16_t>(aText.size()));
      b.insert(b.end(), aText.begin(), aText.end());
      break;
  }
  // The header does not count itself: a message without data gives 1, a number 5, and a text of n
  // bytes 3 + n. OnServerMessage holds incoming messages to the same sums.
  uint32_t len = static_cast<uint32_t>(b.size() - 12);
  std::memcpy(b.data() + 8, &len, 4);
  return b;
}

TSwarm::TSwarm(uint16_t aPort) : FPort(aPort) {
  FEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0) throw std::runtime_error("epoll_create1 failed");
}

TSwarm::~TSwarm() {
  for (auto& c : FClients)
    if (c->Fd >= 0) close(c->Fd);
  close(FEpoll);
}

// Every failure is counted, but only the first 25 texts are kept, so a run that goes badly wrong
// does not fill memory with messages.
void TSwarm::Fail(const std::string& aWhat) {
  ++FFailureCount;
  if (FFailures.size() < 25) FFailures.push_back(aWhat);
}

// Returns null for a handle no client was given. Ended clients are still found, which the host
// checks rely on when they look up the room of a client that has just left.
TClient* TSwarm::ByHandle(int32_t aHandle) {
  auto it = FByHandle.find(aHandle);
  return it == FByHandle.end() ? nullptr : FClients[it->second].get();
}

// Counts the sender too when it is a stable member; SendRelay subtracts it for the Others channel.
int TSwarm::StableMembers(int32_t aRoom) const {
  int n = 0;
  for (const auto& c : FClients)
    if (c->Stable && c->Room == aRoom && c->State == TClientState::Member) ++n;
  return n;
}

// The id is the index in FClients, and epoll events carry it back to Poll. Clients are held by
// pointer, so the returned reference stays valid when the vector grows.
TClient& TSwarm::Connect(bool aStable) {
  auto c = std::make_unique<TClient>();
  c->Id = static_cast<int>(FClients.size());
  c->Stable = aStable;
  c->Fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->Fd < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
  int one = 1;
  // Turns off Nagle's algorithm, which could hold back small packets and distort the latency
  // figures.
  setsockopt(c->Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(FPort);
  c->ConnectNs = NowNs();
  // On a non-blocking socket EINPROGRESS is the normal answer. A connection that fails later shows
  // up as an error event and ends through ReadFrom or Flush.
  if (connect(c->Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
    throw std::runtime_error(std::string("connect: ") + strerror(errno));
  c->State = TClientState::Greeting;
  FClients.push_back(std::move(c));
  TClient& r = *FClients.back();
  Watch(r);
  return r;
}

// Sets the epoll interest from Paused and WantOut, so callers change those fields first and then
// call this. The first call adds the descriptor, later ones modify it.
void TSwarm::Watch(TClient& c) {
  epoll_event ev{};
  ev.events = (c.Paused ? 0u : static_cast<uint32_t>(EPOLLIN)) | (c.WantOut ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  ev.data.u32 = static_cast<uint32_t>(c.Id);
  if (!c.Registered) {
    epoll_ctl(FEpoll, EPOLL_CTL_ADD, c.Fd, &ev);
    c.Registered = true;
  } else {
    epoll_ctl(FEpoll, EPOLL_CTL_MOD, c.Fd, &ev);
  }
}

// Copies the data, so the caller may reuse its buffer at once. Nothing is sent here. The id enters
// FDirty only when the backlog was empty; otherwise it is already listed or waiting for EPOLLOUT.
void TSwarm::Queue(TClient& c, const void* aData, size_t aLength) {
  if (c.Fd < 0) return;
  if (c.OutStart == c.Out.size()) {
    c.Out.clear();
    c.OutStart = 0;
    FDirty.push_back(c.Id);
  }
  const uint8_t* p = static_cast<const uint8_t*>(aData);
  c.Out.insert(c.Out.end(), p, p + aLength);
}

void TSwarm::SendRaw(TClient& aFrom, const void* aData, size_t aLength) { Queue(aFrom, aData, aLength); }

// Writes straight to the socket, bypassing the queue, and so runs only while no backlog exists;
// otherwise bytes would overtake queued ones. Returns the number of copies started: if 100 of 142
// bytes go out, the other 42 are queued, the copy counts, and the loop stops.
size_t TSwarm::Trickle(TClient& aFrom, const void* aData, size_t aLength, size_t aTimes) {
  size_t sent = 0;
  while (sent < aTimes && aFrom.Fd >= 0 && aFrom.OutStart == aFrom.Out.size()) {
    ssize_t n = send(aFrom.Fd, aData, aLength, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) {
      EndOf(aFrom, true);
      break;
    }
    aFrom.BytesSent += static_cast<size_t>(n);
    // A partial write leaves the rest queued, so the stream stays framed.
    if (static_cast<size_t>(n) < aLength) Queue(aFrom, static_cast<const uint8_t*>(aData) + n, aLength - static_cast<size_t>(n));
    ++sent;
  }
  return sent;
}

void TSwarm::SendServerMessage(TClient& aFrom, TQZMessageKind aKind, int32_t aNumber, const std::string& aText) {
  auto b = BuildServerPacket(aFrom.Handle, aKind, aNumber, aText);
  Queue(aFrom, b.data(), b.size());
}

// The state changes before the reply can arrive, since OnServerMessage rejects a room confirmation
// outside Joining. A negative room accepts whichever one the server picks.
void TSwarm::Join(TClient& aClient, int32_t aRoom) {
  aClient.WantedRoom = aRoom;
  aClient.State = TClientState::Joining;
  SendServerMessage(aClient, TQZMessageKind::mk_JoinRoom, aRoom, "");
}

// Returns false without using up a sequence number when the client is not a member, is in its
// quiet time, or has no greeted recipient for a direct packet. A refused send therefore leaves no
// gap for receivers to report.
bool TSwarm::SendRelay(TClient& aFrom, TChannel aChannel, TClient* aTo, uint16_t aFill, bool aStrict) {
  if (aFrom.Fd < 0 || aFrom.State != TClientState::Member) return false;
  uint64_t now = NowNs();
  if (aFrom.QuietUntil > now) return false;
  uint32_t seq;
  int32_t direct = 0;
  if (aChannel == TChannel::Direct) {
    if (!aTo || aTo->Handle == 0) return false;
    direct = aTo->Handle;
    // Direct packets are numbered per recipient, because each recipient sees only its own share
    // and expects 0, 1, 2 and so on.
    seq = aFrom.DirectSeq[aTo->Id]++;
  } else {
    seq = aFrom.ChannelSeq[static_cast<int>(aChannel)]++;
  }
  // A strict packet must reach every stable client it is meant for. The flag travels in the
  // packet, so OnRelay knows whether a gap counts as a loss.
  bool strict = aStrict && aFrom.Stable && !aFrom.Tainted;
  BuildRelayInto(FScratch, aFrom.Handle, static_cast<int32_t>(RecipientOf(aChannel, direct)),
                 static_cast<uint32_t>(aFrom.Id), aChannel, strict, seq, now, aFill);
  Queue(aFrom, FScratch.data(), FScratch.size());
  ++FStats.RelaySent;
  // Adds the arrivals OnRelay should count in StrictArrived. With three stable members including
  // the sender, All adds 3, Others 2 and Host 1.
  if (strict) {
    switch (aChannel) {
      case TChannel::Direct: FStats.StrictExpected += aTo->Stable ? 1 : 0; break;
      case TChannel::All: FStats.StrictExpected += static_cast<uint64_t>(StableMembers(aFrom.Room)); break;
      case TChannel::Others: FStats.StrictExpected += static_cast<uint64_t>(StableMembers(aFrom.Room) - 1); break;
      case TChannel::Host: FStats.StrictExpected += 1; break;
    }
  }
  return true;
}

// Zero linger makes close drop unsent data and send a reset. This path does not go through EndOf,
// so no end is counted and OnEnded is not called.
void TSwarm::Reset(TClient& c) {
  if (c.Fd < 0) return;
  linger l{1, 0};
  setsockopt(c.Fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(c.Fd);
  c.Fd = -1;
  Release(c);
  c.State = TClientState::Gone;
}

void TSwarm::Release(TClient& c) {
  // A loop of short-lived clients would otherwise keep a read buffer of 64 KiB for each.
  std::vector<uint8_t>().swap(c.In);
  std::vector<uint8_t>().swap(c.Out);
  c.InStart = c.OutStart = 0;
}

void TSwarm::Close(TClient& c) {
  if (c.Fd < 0) return;
  // Half-close and read on until the server ends the stream: closing with unread bytes
  // would make the kernel send a reset instead.
  Flush(c);
  // The flush may have hit an error and ended the client already.
  if (c.Fd < 0) return;
  shutdown(c.Fd, SHUT_WR);
  // In this state EndOf takes the end of the stream as asked for and not as a lost connection.
  c.State = TClientState::Ending;
}

// Without read interest the receive buffer fills up and TCP slows the server down, like a client
// that has stopped reading. Poll resumes it once the time is over.
void TSwarm::Stall(TClient& c, uint64_t aNs) {
  if (c.Fd < 0) return;
  c.Paused = true;
  c.StallUntil = NowNs() + aNs;
  Watch(c);
}

void TSwarm::Flush(TClient& c) {
  while (c.Fd >= 0 && c.OutStart < c.Out.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error code; SIGPIPE would by
    // default kill the process.
    ssize_t n = send(c.Fd, c.Out.data() + c.OutStart, c.Out.size() - c.OutStart, MSG_NOSIGNAL);
    if (n > 0) {
      c.OutStart += static_cast<size_t>(n);
      c.BytesSent += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    EndOf(c, true);
    return;
  }
  if (c.Fd < 0) return;
  // EPOLLOUT is asked for only while a backlog remains. A socket is writable most of the time, so
  // standing interest would wake every wait for nothing.
  bool want = c.OutStart < c.Out.size();
  if (want != c.WantOut) {
    c.WantOut = want;
    Watch(c);
  }
}

// One pass: resume stalled clients, send overdue pongs, flush, wait, handle events, then flush the
// replies. At most 512 events are taken; epoll is level-triggered here, so the rest are reported
// next time.
void TSwarm::Poll(int aTimeoutMs) {
  uint64_t now = NowNs();
  for (auto& c : FClients) {
    if (c->Fd < 0) continue;
    if (c->Paused && c->StallUntil <= now) {
      c->Paused = false;
      Watch(*c);
    }
    if (c->PongDue && c->QuietUntil <= now) {
      c->PongDue = false;
      SendServerMessage(*c, TQZMessageKind::mk_Pong, 0, "");
    }
  }
  // What was queued since the last pass goes out before waiting, or it would wait too.
  FlushDirty();
  epoll_event evs[512];
  // On an error such as EINTR this is -1 and the loop below does not run.
  int n = epoll_wait(FEpoll, evs, 512, aTimeoutMs);
  for (int i = 0; i < n; ++i) {
    TClient& c = *FClients[evs[i].data.u32];
    // An earlier event of the same batch may have led to this client being closed.
    if (c.Fd < 0) continue;
    if (evs[i].events & EPOLLOUT) Flush(c);
    if (c.Fd >= 0 && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
      if (c.Paused) {
        // A reset or hang-up while the client pretends not to read: look again on resume.
        c.WantOut = false;
        Watch(c);
        continue;
      }
      ReadFrom(c);
    }
  }
  FlushDirty();
}

void TSwarm::FlushDirty() {
  std::vector<int> dirty;
  // Flush can end a client, and its OnEnded callback may queue data for others. Swapping first
  // keeps FDirty from changing under the loop; new entries wait for the next flush. Ids of closed
  // clients are harmless, as Flush skips them.
  dirty.swap(FDirty);
  for (int id : dirty) Flush(*FClients[id]);
}

// The condition is tested before the clock, so one that already holds succeeds even with a
// time-out of 0. Waits are kept to 2 ms so that it is tested often.
bool TSwarm::PollUntil(const std::function<bool()>& aDone, int aTimeoutMs) {
  uint64_t end = NowNs() + static_cast<uint64_t>(aTimeoutMs) * 1000000ull;
  while (!aDone()) {
    if (NowNs() >= end) return false;
    Poll(2);
  }
  return true;
}

// Waits for all greetings, then joins group by group: 10 clients in groups of 4 go as 4, 4 and 2.
// The time-out applies to each wait, not to the whole call. A client that ends before it is
// admitted makes its group run into the time-out.
bool TSwarm::JoinAll(const std::vector<std::pair<TClient*, int32_t>>& aBatch, size_t aGroup, int aTimeoutMs) {
  auto greeted = [&] {
    for (auto& [c, room] : aBatch)
      if (c->State == TClientState::Greeting || c->State == TClientState::Connecting) return false;
    return true;
  };
  if (!PollUntil(greeted, aTimeoutMs)) return false;
  for (size_t at = 0; at < aBatch.size(); at += aGroup) {
    size_t end = std::min(aBatch.size(), at + std::max<size_t>(aGroup, 1));
    for (size_t i = at; i < end; ++i) Join(*aBatch[i].first, aBatch[i].second);
    auto admitted = [&] {
      for (size_t i = at; i < end; ++i)
        if (aBatch[i].first->State != TClientState::Member) return false;
      return true;
    };
    if (!PollUntil(admitted, aTimeoutMs)) return false;
  }
  return true;
}

void TSwarm::ReadFrom(TClient& c) {
  for (int round = 0; round < 4 && c.Fd >= 0; ++round) {
    if (c.InStart > 0 && c.InStart == c.In.size()) {
      c.In.clear();
      c.InStart = 0;
    }
    size_t old = c.In.size();
    c.In.resize(old + READ_CHUNK);
    ssize_t n = recv(c.Fd, c.In.data() + old, READ_CHUNK, 0);
    if (n > 0) {
      c.In.resize(old + static_cast<size_t>(n));
      c.BytesReceived += static_cast<uint64_t>(n);
      Parse(c);
      if (static_cast<size_t>(n) < READ_CHUNK) return;
      continue;
    }
    c.In.resize(old);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    EndOf(c, n < 0);
    return;
  }
}

// The one place where an end is judged, reached from reads, writes and framing errors. The
// descriptor check makes a second call do nothing. An expected end must arrive with its exact text
// and without a reset; an unannounced one is a failure unless the client was already Ending.
void TSwarm::EndOf(TClient& c, bool aReset) {
  if (c.Fd < 0) return;
  epoll_ctl(FEpoll, EPOLL_CTL_DEL, c.Fd, nullptr);
  close(c.Fd);
  c.Fd = -1;
  Release(c);
  // Kept because the last branch needs the state from before the end.
  TClientState was = c.State;
  c.State = TClientState::Gone;
  if (c.Attacker) {
    ++FStats.AttackerEnds;
  } else if (!c.ExpectedEnd.empty()) {
    if (aReset) {
      ++FStats.ResetEnds;
      Fail("client " + std::to_string(c.Handle) + " was reset instead of reading its end (" + c.ExpectedEnd + ")");
    } else if (c.GotEnd != c.ExpectedEnd) {
      Fail("client " + std::to_string(c.Handle) + " ended with '" + c.GotEnd + "', expected '" + c.ExpectedEnd + "'");
    } else {
      ++FStats.CleanEnds;
    }
  } else if (!c.GotEnd.empty() && !aReset) {
    // Refused or kicked without the tool asking for it (a room limit, a time-out).
    ++FStats.CleanEnds;
    if (c.Stable) Fail("stable client " + std::to_string(c.Handle) + " was ended by the server: " + c.GotEnd);
  } else if (was != TClientState::Ending) {
    ++FStats.UnexpectedEnds;
    Fail(std::string(c.Stable ? "stable" : "churn") + " client " + std::to_string(c.Handle) + " lost its connection" +
         (aReset ? " (reset)" : ""));
  }
  if (OnEnded) OnEnded(c);
}

void TSwarm::Parse(TClient& c) {
  // In raw mode the greeting is a bare 4-byte index, and handle and room are worked out from it:
  // index 17 gives handle 32 and room 2. The client is a member at once, with no join and no
  // OnGreeted call.
  if (Raw && c.State == TClientState::Greeting) {
    if (c.In.size() - c.InStart < 4) return;
    const int32_t index = static_cast<int32_t>(Get32(c.In.data() + c.InStart));
    c.InStart += 4;
    c.Handle = FIRST_RAW_HANDLE + index;
    c.Room = index / 8;
    FByHandle[c.Handle] = c.Id;
    c.State = TClientState::Member;
    c.GreetedNs = NowNs();
  }
  while (c.Fd >= 0 && c.In.size() - c.InStart >= 12) {
    const uint8_t* h = c.In.data() + c.InStart;
    int32_t sender = static_cast<int32_t>(Get32(h));
    int32_t recipient = static_cast<int32_t>(Get32(h + 4));
    uint32_t len = Get32(h + 8);
    // Checked before the length is used, which also keeps 12 + len far from overflowing. After a
    // bad length the next packet cannot be found, so the connection is given up.
    if (len > MAX_PAYLOAD) {
      ++FStats.FramingErrors;
      Fail("client " + std::to_string(c.Handle) + " got a header with payload length " + std::to_string(len));
      c.State = TClientState::Ending;
      EndOf(c, false);
      return;
    }
    if (c.In.size() - c.InStart < 12 + len) return;
    const uint8_t* p = h + 12;
    if (sender == NET_ADDRESS_SERVER) {
      // Until the greeting has given the client its handle, which is 0 before that, the recipient
      // cannot be checked.
      if (recipient != c.Handle && c.Handle != 0 && recipient != NET_ADDRESS_ALL) {
        ++FStats.ProtocolErrors;
        Fail("server packet for " + std::to_string(recipient) + " reached " + std::to_string(c.Handle));
      }
      OnServerMessage(c, p, len);
    } else {
      OnRelay(c, sender, recipient, p, len);
    }
    // Moves on only after the handler, which reads from this buffer through p. A packet with bad
    // content is skipped the same way, so the ones behind it are still framed correctly.
    c.InStart += 12 + len;
  }
}

// Checks the length against the kind's format first, so the code below can use number and text
// freely. Errors are recorded and the connection stays open.
void TSwarm::OnServerMessage(TClient& c, const uint8_t* p, uint32_t len) {
  auto bad = [&](const std::string& what) {
    ++FStats.ProtocolErrors;
    Fail("client " + std::to_string(c.Handle) + ": " + what);
  };
  if (len < 1 || p[0] >= MESSAGE_KIND_COUNT) return bad("server message without a valid kind");
  auto kind = static_cast<TQZMessageKind>(p[0]);
  int32_t number = 0;
  std::string text;
  switch (PacketFormatOf(kind)) {
    case TQZPacketFormat::pfNoData:
      if (len != 1) return bad("no-data message of length " + std::to_string(len));
      break;
    case TQZPacketFormat::pfNumber:
      if (len != 5) return bad("number message of length " + std::to_string(len));
      number = static_cast<int32_t>(Get32(p + 1));
      break;
    case TQZPacketFormat::pfText:
      if (len < 3 || Get16(p + 1) != len - 3) return bad("text message whose length does not add up");
      text.assign(reinterpret_cast<const char*>(p + 3), len - 3);
      break;
  }
  // The greeting comes first, whole and in order.
  if (c.State == TClientState::Greeting) {
    bool ok = false;
    // The order is version, an optional welcome, server name, index. The step moves on even when
    // the content is wrong, so one bad message does not make the following ones look misplaced.
    if (c.GreetStep == 0) {
      ok = kind == TQZMessageKind::mk_GameVersion && text == "r3392";
      c.GreetStep = 1;
    } else if (kind == TQZMessageKind::mk_WelcomeMessage && c.GreetStep == 1) {
      // An empty welcome is an error: the server has to leave the message out instead.
      ok = std::find(KnownWelcomes.begin(), KnownWelcomes.end(), text) != KnownWelcomes.end() && !text.empty();
      c.GreetStep = 2;
    } else if (kind == TQZMessageKind::mk_ServerName && c.GreetStep <= 2) {
      ok = std::find(KnownNames.begin(), KnownNames.end(), text) != KnownNames.end();
      c.ServerName = text;
      c.GreetStep = 3;
    } else if (kind == TQZMessageKind::mk_IndexOnServer && c.GreetStep == 3) {
      ok = number >= 15;
      c.Handle = number;
      if (FByHandle.count(number)) bad("handle " + std::to_string(number) + " given twice");
      FByHandle[number] = c.Id;
      c.State = TClientState::Idle;
      c.GreetedNs = NowNs();
      if (OnGreeted) OnGreeted(c);
    }
    if (!ok) bad("greeting message of kind " + std::to_string(p[0]) + " out of place or wrong");
    return;
  }
  switch (kind) {
    case TQZMessageKind::mk_Ping:
      c.PingBytes += 12 + len;
      // A quiet client must send nothing, so the pong is left to Poll. Several pings in that time
      // get a single answer.
      if (c.QuietUntil > NowNs()) c.PongDue = true;
      else SendServerMessage(c, TQZMessageKind::mk_Pong, 0, "");
      break;
    case TQZMessageKind::mk_PingInfo: {
      ++FStats.PingInfos;
      ++c.PingLists;
      c.PingBytes += 12 + len;
      if (text.size() < 4) return bad("short ping list");
      uint32_t n = Get32(reinterpret_cast<const uint8_t*>(text.data()));
      // A 4-byte count, then 6 bytes per client starting with its handle, so 3 clients take 22
      // bytes. The 64-bit product keeps a huge count from wrapping into a match, which also bounds
      // the loop below.
      if (text.size() != 4 + 6ull * n) return bad("ping list of " + std::to_string(n) + " in " + std::to_string(text.size()) + " bytes");
      bool me = false;
      for (uint32_t i = 0; i < n; ++i)
        me |= static_cast<int32_t>(Get32(reinterpret_cast<const uint8_t*>(text.data()) + 4 + 6 * i)) == c.Handle;
      if (!me) bad("ping list without the client itself");
      break;
    }
    case TQZMessageKind::mk_HostingRights:
      if (c.State != TClientState::Joining) return bad("hosting rights outside a join");
      // Only remembered here; the room number, and with it the host entry, comes with
      // mk_ConnectedToRoom.
      c.GotHostingRights = true;
      break;
    case TQZMessageKind::mk_ConnectedToRoom:
      if (c.State != TClientState::Joining) return bad("room confirmed without a join");
      if (c.WantedRoom >= 0 && number != c.WantedRoom)
        return bad("joined room " + std::to_string(number) + " instead of " + std::to_string(c.WantedRoom));
      c.Room = number;
      c.State = TClientState::Member;
      // A new host is accepted if the room had none, or if the known one has left or is no longer
      // a connected member.
      if (c.GotHostingRights) {
        auto it = FHostView.find(number);
        if (it != FHostView.end() && it->second != 0) {
          TClient* old = ByHandle(it->second);
          if (old && old->Fd >= 0 && old->State == TClientState::Member && !FHostLeft[number])
            bad("second host for room " + std::to_string(number));
        }
        FHostView[number] = c.Handle;
        FHostLeft[number] = false;
        c.IsHost = true;
      }
      break;
    case TQZMessageKind::mk_RefuseToJoin:
    case TQZMessageKind::mk_Kicked:
      c.GotEnd = text;
      break;
    case TQZMessageKind::mk_ServerName:
      if (std::find(KnownNames.begin(), KnownNames.end(), text) == KnownNames.end()) bad("unknown server name " + text);
      c.ServerName = text;
      break;
    case TQZMessageKind::mk_ClientLost:
      // Only the observer keeps the shared host table up to date here; otherwise every client that
      // hears the message would repeat the change.
      if (c.Id == ObserverId) {
        TClient* gone = ByHandle(number);
        if (!gone) return bad("lost an unknown client " + std::to_string(number));
        if (FHostView[gone->Room] == number) FHostLeft[gone->Room] = true;
      }
      break;
    // Each client updates its own IsHost, while the observer alone checks the move. It relies on
    // mk_ClientLost for the old host coming first, which sets FHostLeft; the flag is cleared again
    // below.
    case TQZMessageKind::mk_ReassignHost: {
      TClient* next = ByHandle(number);
      if (!next || next->Room < 0) return bad("hosting rights for " + std::to_string(number) + ", in no room");
      if (number == c.Handle) c.IsHost = true;
      if (c.Id == ObserverId) {
        ++FStats.Reassigns;
        int32_t room = next->Room;
        if (!FHostLeft[room]) bad("hosting rights of room " + std::to_string(room) + " moved while its host stayed");
        // The earliest-connected remaining member takes over: no stable member may precede it.
        for (const auto& o : FClients)
          if (o->Stable && o->Room == room && o->Fd >= 0 && o->Handle < number)
            bad("room " + std::to_string(room) + " went to " + std::to_string(number) + " before " + std::to_string(o->Handle));
        FHostView[room] = number;
        FHostLeft[room] = false;
      }
      break;
    }
    case TQZMessageKind::mk_ServerInfo: {
      ++FStats.ServerInfos;
      const uint8_t* q = reinterpret_cast<const uint8_t*>(text.data());
      size_t n = text.size(), at = 4;
      if (n < 4) return bad("short server information");
      uint32_t r = Get32(q);
      // Each record has 6 bytes, the last two holding the length of what follows. With lengths 14
      // and 20 the position goes from 4 to 24 to 50, so the text must be 50 bytes. A length that
      // runs past the end is caught by the next round or by the final comparison.
      for (uint32_t i = 0; i < r; ++i) {
        if (at + 6 > n) return bad("server information cut short");
        uint16_t l = Get16(q + at + 4);
        if (l < 14) return bad("room record shorter than a game description");
        at += 6 + l;
      }
      if (at != n) return bad("server information with bytes left over");
      break;
    }
    default:
      bad("unexpected server message of kind " + std::to_string(p[0]));
  }
}

// Checks layout, content, addressing and order, in that order, and stops at the first error. A
// packet that fails is neither counted as received nor allowed to move the expected sequence
// number.
void TSwarm::OnRelay(TClient& c, int32_t sender, int32_t recipient, const uint8_t* p, uint32_t len) {
  auto bad = [&](const std::string& what) {
    ++FStats.ByteErrors;
    Fail("client " + std::to_string(c.Handle) + " from " + std::to_string(sender) + ": " + what);
  };
  if (len < 3 + RELAY_FIXED || p[0] != static_cast<uint8_t>(TQZMessageKind::mk_Commands) || Get16(p + 1) != len - 3)
    return bad("relayed packet of a foreign layout, length " + std::to_string(len));
  const uint8_t* t = p + 3;
  if (Get32(t) != RELAY_MAGIC) return bad("relayed packet without its mark");
  uint32_t senderId = Get32(t + 4);
  auto channel = static_cast<TChannel>(t[8] & 0x7F);
  bool strict = (t[8] & 0x80) != 0;
  uint32_t seq = Get32(t + 9);
  uint64_t timeNs = Get64(t + 13);
  uint16_t fill = Get16(t + 21);
  // The range check comes first, because the id from the packet is used as an index.
  if (senderId >= FClients.size() || FClients[senderId]->Handle != sender) return bad("sender id and handle disagree");
  // Bits 2 to 6 must be zero, which limits the channel to 0 to 3, the range the switch and the
  // stream key below depend on.
  if (t[8] & 0x7C || RELAY_FIXED + fill != len - 3) return bad("relayed packet of a foreign layout");
  TClient& from = *FClients[senderId];
  // Rebuilds the packet from the fields just read, so fill and checksum are compared along with
  // the rest. The 12 header bytes are left out; sender and recipient are checked separately.
  BuildRelayInto(FScratch, sender, recipient, senderId, channel, strict, seq, timeNs, fill);
  if (std::memcmp(FScratch.data() + 12, p, len) != 0) return bad("bytes differ from those sent");
  switch (channel) {
    case TChannel::Direct:
      if (recipient != c.Handle) return bad("direct packet for " + std::to_string(recipient));
      break;
    case TChannel::All:
    case TChannel::Others:
      if (recipient != static_cast<int32_t>(RecipientOf(channel, 0))) return bad("room packet with recipient changed");
      if (from.Room != c.Room) return bad("room packet from room " + std::to_string(from.Room) + " in room " + std::to_string(c.Room));
      if (channel == TChannel::Others && from.Id == c.Id) return bad("packet for the others came back to its sender");
      break;
    case TChannel::Host:
      if (recipient != NET_ADDRESS_HOST) return bad("host packet with recipient changed");
      if (!c.IsHost) return bad("host packet reached a client that is not host");
      if (from.Room != c.Room) return bad("host packet from another room");
      break;
  }
  // Four keys per sender, one for each channel: sender 5 on channel 2 gives 22.
  uint32_t key = senderId * 4 + static_cast<uint32_t>(channel);
  // Host packets go to whoever hosts at the time: a new host picks the stream up where it is.
  auto [slot, first] = c.NextSeq.try_emplace(key, 0);
  uint32_t& next = slot->second;
  // Later host packets follow the usual rule; only the first one seen sets the starting point. On
  // the other channels a stream is expected to start at 0.
  if (first && channel == TChannel::Host) next = seq;
  if (seq < next) {
    ++FStats.Duplicates;
    Fail("client " + std::to_string(c.Handle) + " got packet " + std::to_string(seq) + " of " + std::to_string(sender) +
         " again or out of order (next " + std::to_string(next) + ")");
    return;
  }
  // If 5 is expected and 8 arrives, three packets (5 to 7) are counted as missing and 9 is
  // expected next. Without the strict flag, or at a client that is not stable, the gap is passed
  // over silently.
  if (seq > next && strict && c.Stable) {
    FStats.Gaps += seq - next;
    Fail("client " + std::to_string(c.Handle) + " missed packets " + std::to_string(next) + ".." + std::to_string(seq - 1) +
         " of " + std::to_string(sender) + " on channel " + std::to_string(static_cast<int>(channel)));
  }
  next = seq + 1;
  ++FStats.RelayReceived;
  FStats.RelayBytesReceived += 12 + len;
  if (strict && c.Stable) ++FStats.StrictArrived;
  if (c.Attacker) return;
  // The counter is shared by all clients, so every Nth packet of the whole swarm is sampled. A
  // setting of 0 or 1 samples each one and skips the modulo, which would otherwise divide by zero.
  if (LatencySampleEvery <= 1 || ++FLatencyCounter % LatencySampleEvery == 0)
    FStats.LatencyUs.push_back(static_cast<uint32_t>((NowNs() - timeNs) / 1000));
}

}  // namespace qzbench
