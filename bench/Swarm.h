// Many game clients on one epoll loop, each speaking the client side of the room server's
// protocol, and a checker for everything they receive: every stream must stay framed, every
// server message must have its kind's exact layout, and every relayed packet must arrive
// byte-exact, once, in order. Relayed payloads carry the sender's id, a sequence number per
// sender and channel, the send time and a checksum, so a receiver can rebuild the whole packet
// it should have got and compare it with what it did get.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "QZ_NetworkTypes.h"

namespace qzbench {

uint64_t NowNs();

enum class TChannel : uint8_t { Direct = 0, All = 1, Others = 2, Host = 3 };

enum class TClientState : uint8_t { Connecting, Greeting, Idle, Joining, Member, Ending, Gone };

struct TClient {
  int Id = -1;
  int Fd = -1;
  // A stable client never leaves on purpose: every strict packet sent to it must arrive.
  bool Stable = false;
  // Sent a corrupt header: the server drops what it held, so later packets may be lost.
  bool Tainted = false;
  // A hostile client: the server may end it at any time, so its end is counted, never a
  // failure, and what it receives is checked but not timed.
  bool Attacker = false;
  TClientState State = TClientState::Connecting;
  int32_t Handle = 0;
  int32_t Room = -1;
  int32_t WantedRoom = -1;
  bool IsHost = false;
  bool GotHostingRights = false;
  int GreetStep = 0;
  uint64_t ConnectNs = 0;
  uint64_t GreetedNs = 0;
  uint64_t StallUntil = 0;
  uint64_t QuietUntil = 0;
  bool Paused = false;
  bool Registered = false;
  bool PongDue = false;
  bool WantOut = false;
  // A kick or a refusal: the reason the server must send before it ends the stream cleanly.
  std::string ExpectedEnd;
  std::string GotEnd;
  std::string ServerName;
  std::vector<uint8_t> In;
  size_t InStart = 0;
  std::vector<uint8_t> Out;
  size_t OutStart = 0;
  std::unordered_map<uint32_t, uint32_t> NextSeq;  // receive side: (sender, channel) -> seq
  std::unordered_map<int, uint32_t> DirectSeq;     // send side: target id -> seq
  uint32_t ChannelSeq[4] = {0, 0, 0, 0};
  double SendCredit = 0;
  uint64_t BytesSent = 0;  // taken by the kernel
  uint64_t BytesReceived = 0;
  uint64_t PingBytes = 0;  // of mk_Ping and mk_PingInfo packets received, headers included
  uint64_t PingLists = 0;
};

struct TSwarmStats {
  uint64_t RelaySent = 0;
  uint64_t RelayReceived = 0;
  uint64_t RelayBytesReceived = 0;
  uint64_t StrictExpected = 0;
  uint64_t StrictArrived = 0;
  uint64_t Duplicates = 0;      // a sequence number at or below one already seen
  uint64_t Gaps = 0;            // strict packets missing in the middle of a stream
  uint64_t ByteErrors = 0;      // a packet that differs from the one that was sent
  uint64_t FramingErrors = 0;   // a header that cannot start a packet
  uint64_t ProtocolErrors = 0;  // a server message out of place or of the wrong layout
  uint64_t UnexpectedEnds = 0;  // a connection the server ended although nothing asked for it
  uint64_t ResetEnds = 0;       // a kicked or refused client that got a reset, not a clean end
  uint64_t CleanEnds = 0;       // kicked or refused clients that read their reason, then the end
  uint64_t AttackerEnds = 0;    // hostile clients whose connection ended, for whatever reason
  uint64_t Reassigns = 0;
  uint64_t ServerInfos = 0;
  uint64_t PingInfos = 0;
  std::vector<uint32_t> LatencyUs;  // of relayed packets, sampled
};

class TSwarm {
 public:
  explicit TSwarm(uint16_t aPort);
  ~TSwarm();
  TSwarm(const TSwarm&) = delete;
  TSwarm& operator=(const TSwarm&) = delete;

  // Starts a non-blocking connection; the client is greeted in later polls.
  TClient& Connect(bool aStable);
  void Join(TClient& aClient, int32_t aRoom);
  // Queues one relayed packet; false when the client may not send now (quiet or not a member).
  bool SendRelay(TClient& aFrom, TChannel aChannel, TClient* aTo, uint16_t aFill, bool aStrict);
  void SendServerMessage(TClient& aFrom, TQZMessageKind aKind, int32_t aNumber, const std::string& aText);
  void SendRaw(TClient& aFrom, const void* aData, size_t aLength);
  // Writes aData up to aTimes times, each in a system call of its own, as a client that sends
  // every packet the moment it makes it; stops when the socket is full or something is queued.
  // Returns the number of copies the kernel took.
  size_t Trickle(TClient& aFrom, const void* aData, size_t aLength, size_t aTimes);
  void Reset(TClient& aClient);  // vanish: SO_LINGER 0, so the server sees a reset
  void Close(TClient& aClient);  // a clean close
  void Stall(TClient& aClient, uint64_t aNs);
  // Stays quiet for a while: sends nothing, answers pings only afterwards.
  void Quiet(TClient& aClient, uint64_t aNs) { aClient.QuietUntil = NowNs() + aNs; }

  // One pass: waits at most aTimeoutMs for readiness, reads, checks, writes what is queued.
  void Poll(int aTimeoutMs);
  // Waits until every client of the batch is greeted, then joins them to their rooms aGroup at
  // a time, each group admitted before the next asks (1: one after the other, as rooms must be
  // made: a join to the room count makes the next room). False when a client was not greeted
  // or not admitted in time.
  bool JoinAll(const std::vector<std::pair<TClient*, int32_t>>& aBatch, size_t aGroup, int aTimeoutMs);
  // Polls until aDone() holds or the time is over; returns aDone().
  bool PollUntil(const std::function<bool()>& aDone, int aTimeoutMs);

  TClient* ByHandle(int32_t aHandle);
  std::vector<std::unique_ptr<TClient>>& Clients() { return FClients; }
  TSwarmStats& Stats() { return FStats; }
  // Stable members per room, in the tool's view.
  int StableMembers(int32_t aRoom) const;
  // The host of each room as the observer's stream tells it.
  std::map<int32_t, int32_t>& HostView() { return FHostView; }
  // The names the server may announce (each settings rewrite adds one).
  std::vector<std::string> KnownNames;
  std::vector<std::string> KnownWelcomes;  // empty text: no welcome message
  int ObserverId = -1;
  // Against the bare forwarder of the transport benchmark: no protocol, a 4-byte index as the
  // greeting, and every packet goes to the other members of the index's group of eight.
  bool Raw = false;
  // Every latency sample is kept when 1, every n-th otherwise.
  uint32_t LatencySampleEvery = 1;

  std::function<void(TClient&)> OnGreeted;
  std::function<void(TClient&)> OnEnded;

  void Fail(const std::string& aWhat);
  const std::vector<std::string>& Failures() const { return FFailures; }
  uint64_t FailureCount() const { return FFailureCount; }

 private:
  void Watch(TClient& c);
  void ReadFrom(TClient& c);
  void Flush(TClient& c);
  void FlushDirty();
  void Parse(TClient& c);
  void OnServerMessage(TClient& c, const uint8_t* p, uint32_t len);
  void OnRelay(TClient& c, int32_t sender, int32_t recipient, const uint8_t* p, uint32_t len);
  void EndOf(TClient& c, bool aReset);
  void Release(TClient& c);
  void Queue(TClient& c, const void* aData, size_t aLength);

  int FEpoll = -1;
  uint16_t FPort;
  std::vector<std::unique_ptr<TClient>> FClients;
  std::unordered_map<int32_t, int> FByHandle;
  std::vector<int> FDirty;
  std::map<int32_t, int32_t> FHostView;
  std::map<int32_t, bool> FHostLeft;
  TSwarmStats FStats;
  std::vector<std::string> FFailures;
  uint64_t FFailureCount = 0;
  uint64_t FLatencyCounter = 0;
  std::vector<uint8_t> FScratch;
};

// Builds one whole relayed packet (header included) as a client sends it.
std::vector<uint8_t> BuildRelayPacket(int32_t aSenderHandle, int32_t aRecipient, uint32_t aSenderId,
                                      TChannel aChannel, bool aStrict, uint32_t aSeq, uint64_t aTimeNs,
                                      uint16_t aFill);
void BuildRelayInto(std::vector<uint8_t>& aPacket, int32_t aSenderHandle, int32_t aRecipient, uint32_t aSenderId,
                    TChannel aChannel, bool aStrict, uint32_t aSeq, uint64_t aTimeNs, uint16_t aFill);
// Builds a packet to the server with one message of the protocol vocabulary.
std::vector<uint8_t> BuildServerPacket(int32_t aSenderHandle, TQZMessageKind aKind, int32_t aNumber,
                                       const std::string& aText);

}  // namespace qzbench
