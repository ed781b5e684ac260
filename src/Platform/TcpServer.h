// A small listening TCP component over Linux epoll: IPv4, non-blocking sockets, level-triggered
// readiness, one poll per CallAction. It reports accept, receive, disconnect and error events
// through callbacks and is the only code of the system that sees file descriptors.
//
// Sends never touch the network directly: they append to the connection's output buffer, and
// CallAction writes each connection's gathered bytes with one system call, before it waits and
// after it has dispatched. A long write-out before the wait (a ping round to every connection)
// serves the waiting input between slices of TCP_FLUSH_SLICE writes, so relays are not held
// behind it; a connection can then be written twice in that pass. What the kernel does not take
// stays buffered, in order, until the socket is writable again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// The most bytes one connection may have waiting for the kernel; a send beyond it fails. A
// member that reads, but more slowly than its host bursts, must not lose its room. Measured on
// loopback with an unpaced burst of 8 MB, a member that stops reading is dropped 5.52 MB
// behind: these 5 MiB, and 0.28 MB in the kernel, its send queue of about 128 KiB (the bound of
// its unsent part below) plus what its receive window took. It was 5.0 MB when the kernel's send
// buffer was left to autotuning alone (1 MiB here, 3.9 MB in the kernel) and 1.2 MB with a fixed
// 64 KiB one. Clients that do not read are kept from the host's memory by the total bound
// below, not by this one; a reader keeps its place up to this bound only while that total is not
// reached.
constexpr size_t TCP_OUTPUT_LIMIT = 5 * 1024 * 1024;
// What a connection that reads may have waiting at a busy moment: the room server stops adding
// ping lists to a connection at 64 KiB, so a crowd joining at once leaves each connection little
// more than that. Only bytes beyond it count toward the total bound.
constexpr size_t TCP_OUTPUT_NORMAL = 64 * 1024;
// The most bytes beyond TCP_OUTPUT_NORMAL all connections together may have waiting. Past it the
// connection with the largest backlog is dropped, as at its own bound, so that clients that do
// not read cannot take the host's memory 5 MiB at a time: 250 of them hold 80 MiB, not 1250,
// and honest connections with a normal backlog count nothing toward it however many they are.
// A member that reads has no more waiting than one that joined with it and reads nothing, so
// the one that reads nothing goes first. Where every client reads, the bound falls on readers
// that fall behind: with rooms each bursting 8 MB at 10 MB/s to three members that read at
// 5 MB/s and no client that reads nothing, 6 of 24 such readers were dropped, and 25 to 30 of
// 48 (16 rooms), each 1.7 to 3.9 MB behind, the largest backlog first.
constexpr size_t TCP_OUTPUT_TOTAL_LIMIT = 64 * 1024 * 1024;
// An output buffer that has drained keeps at most this much capacity, so idle connections stay
// small while busy ones do not reallocate on every pass.
constexpr size_t TCP_OUTPUT_KEEP = 64 * 1024;
// A drained buffer that holds more than this, and more than TCP_OUTPUT_IDLE_SLACK times the most
// the connection had waiting over the last two looks at idle buffers (every
// TCP_OUTPUT_SWEEP_MS), is released: otherwise a client could make each of its connections keep
// up to TCP_OUTPUT_KEEP for ever by asking for one large reply. What a connection keeps using,
// such as the ping list every connection gets each round, stays: releasing it would make the
// next round allocate and touch fresh memory for many connections at once, and hold every relay
// behind that. A buffer grows by doubling, so the slack must exceed two for ordinary variation
// in a connection's traffic not to count as disuse.
constexpr size_t TCP_OUTPUT_IDLE_KEEP = 4 * 1024;
constexpr size_t TCP_OUTPUT_IDLE_SLACK = 4;
constexpr int TCP_OUTPUT_SWEEP_MS = 1000;
// What the kernel may hold of a connection's stream that it has not yet sent (TCP_NOTSENT_LOWAT).
// The send buffer is left to autotuning, so the part in flight follows the path's round trip and
// the peer's receive window, while the part that a closed window holds back is bounded. The
// kernel's share of a client that does not read is its send queue here, about this much unsent,
// plus what its receive window took at its end. With receive windows of the usual size (the soak's
// 250 non-readers) the server's send queue held about 0.17 MB for each; in the burst of
// TCP_OUTPUT_LIMIT both together came to 0.28 MB, where autotuning alone let the kernel hold
// 3.9 MB. A fixed send buffer of 64 KiB (which the kernel doubles) bounded that too, but also
// every connection's throughput to its size per round trip. Measured with the server and a member
// in network namespaces of their own, joined through vde_switch and wirefilter adding 100 ms of
// round trip, and a host on the server's side sending to the room at a fixed rate: with the fixed
// buffer the member got 0.7 MB/s and was dropped behind a host sending 1 MB/s; now a member on a
// cold connection follows at most about 10 MB/s, as at higher rates TCP's slow start leaves it
// 5.4 MB behind within half a second and it is dropped. The kernel takes no more once this much is
// unsent and reports writability only once less than half of it is, so a connection that waits is
// written at most once per pass, at least 64 KiB at a time. What the kernel does not take waits in
// the output buffer, under the bounds above.
constexpr int TCP_KERNEL_UNSENT_LIMIT = 128 * 1024;
// Clients connect in bursts (every client comes back when a restarted server listens again); a
// short queue would leave them to TCP's retransmission timers.
constexpr int TCP_LISTEN_BACKLOG = 4096;
// Accepts per poll, so that a connection storm cannot starve the connected clients.
constexpr int TCP_ACCEPT_BATCH = 256;
// Descriptors an accept leaves free for everything else the process opens while it serves: the
// log, which is reopened for every entry, the status and settings files, HTTP requests. Taking
// the very last one would make the next log entry fail: the server would go on serving with its
// lines on the console alone, and the log would lack them until a descriptor is free again.
constexpr int TCP_DESCRIPTOR_RESERVE = 16;
// How long the listening socket rests after an accept found no descriptor or memory.
constexpr int TCP_ACCEPT_PAUSE_MS = 100;
// How long a socket closed with Shutdown may take to deliver its last bytes and see the peer's end.
constexpr int TCP_LINGER_MS = 3000;
constexpr int TCP_EVENTS_PER_POLL = 1024;
// Writes of a long flush between two looks at the input.
constexpr size_t TCP_FLUSH_SLICE = 16;

struct epoll_event;
class TTcpServer;

class TTcpSocket {
 public:
  TTcpSocket(const TTcpSocket&) = delete;
  TTcpSocket& operator=(const TTcpSocket&) = delete;

  int32_t UserData() const { return FUserData; }
  // True for an established connection and for the listening socket once it listens.
  bool Connected() const { return FState == TState::Connected || FState == TState::Listening; }
  // Reads at most aSize bytes without waiting; 0 when nothing was read. An end of stream or a
  // read error is remembered and reported by the server once the receive event returns.
  int Get(void* aBuffer, int aSize);
  // Appends the bytes to the output buffer; false, with nothing queued, when they would take it
  // past TCP_OUTPUT_LIMIT or the connection is closed.
  bool Send(const void* aData, size_t aLength);
  size_t OutputPending() const { return FOutput.size() - FOutputHead; }
  size_t OutputCapacity() const { return FOutput.capacity(); }

 private:
  friend class TTcpServer;
  enum class TState : uint8_t { Closed, Listening, Connected, Lingering };
  using TList = std::list<std::unique_ptr<TTcpSocket>>;

  explicit TTcpSocket(TTcpServer& aServer) : FServer(aServer) {}

  TTcpServer& FServer;
  int FFd = -1;
  int32_t FUserData = 0;
  TState FState = TState::Closed;
  bool FQueued = false;       // in the server's list of sockets to write
  bool FBlocked = false;      // the kernel took less than we had; wait for writability
  bool FPeerClosed = false;   // a read met the end of the stream
  bool FWriteShut = false;    // shutdown(SHUT_WR) done while lingering
  int FReadErrno = 0;
  uint32_t FMask = 0;         // the events epoll watches for
  int64_t FLingerDeadline = 0;
  std::vector<uint8_t> FOutput;
  size_t FOutputHead = 0;
  // The most bytes waiting at once since the last look at idle buffers, and in the interval before.
  size_t FPeakPending = 0;
  size_t FPeakBefore = 0;
  TList* FOwnerList = nullptr;
  TList::iterator FSelf;
};

class TTcpServer {
 public:
  using TSocketEvent = std::function<void(TTcpSocket& aSocket)>;
  // aSocket is the socket concerned, or nullptr for an error of the poller itself.
  using TErrorEvent = std::function<void(const std::string& aMsg, TTcpSocket* aSocket)>;

  TTcpServer();
  ~TTcpServer();
  TTcpServer(const TTcpServer&) = delete;
  TTcpServer& operator=(const TTcpServer&) = delete;

  TSocketEvent OnAccept;
  TSocketEvent OnReceive;
  TSocketEvent OnDisconnect;
  TErrorEvent OnError;
  int Timeout = 0;  // longest wait of one poll, in milliseconds
  bool ReuseAddress = false;
  size_t OutputTotalLimit = TCP_OUTPUT_TOTAL_LIMIT;

  // Listens on aAddress:aPort; on failure reports through OnError with the (not connected)
  // listening socket and returns false.
  bool Listen(uint16_t aPort, const std::string& aAddress);
  // One poll: write what is queued, wait at most Timeout for readiness, dispatch, write again.
  void CallAction();

  // Connections are found by their user data in constant time; 0 is never indexed.
  void SetUserData(TTcpSocket& aSocket, int32_t aUserData);
  TTcpSocket* Find(int32_t aUserData) const;
  // Closes at once, without a disconnect event.
  void Close(TTcpSocket& aSocket);
  // Ends the connection without an event and without discarding what was sent to it: the queued
  // bytes are still written, then the stream is ended and the peer's input discarded until it
  // closes or TCP_LINGER_MS pass, so that the peer reads everything and a clean end, not a reset.
  void Shutdown(TTcpSocket& aSocket);
  // Closes every connection and the listening socket at once, without events. What each one
  // has queued is first offered to the kernel once, without waiting: the replies of the pass in
  // which the owner failed still reach their clients when the owner is destroyed for a restart.
  void Disconnect();

  // Bytes beyond TCP_OUTPUT_NORMAL waiting in the output buffers, lingering sockets included.
  size_t OutputBeyondNormal() const { return FOutputBeyond; }
  // While OutputBeyondNormal() is past OutputTotalLimit: the connection with the largest backlog,
  // for the owner to drop; nullptr within the bound. A lingering socket that has the largest is
  // closed here instead, as its owner has already let it go. Scans all sockets: call it only
  // once the total is past the bound.
  TTcpSocket* OverOutputTotal();

  size_t Count() const { return FConnections.size(); }
  uint16_t Port() const;  // the port actually bound
  uint64_t WriteCalls() const { return FWriteCalls; }

 private:
  friend class TTcpSocket;
  using TList = TTcpSocket::TList;

  void Queue(TTcpSocket& aSocket);
  // aLetInputIn: serve the input between slices of a long flush.
  void FlushQueued(bool aLetInputIn);
  // Serves aCount events of FEvents; false when a callback disconnected everything.
  bool Dispatch(int aCount);
  void WriteOut(TTcpSocket& aSocket);
  void Watch(TTcpSocket& aSocket);
  void Accept();
  void PauseAccept(int64_t aNow);
  void ResumeAcceptIfDue(int64_t aNow);
  void Receive(TTcpSocket& aSocket, uint32_t aEvents);
  void DrainLingering(TTcpSocket& aSocket);
  void FinishLingering(TTcpSocket& aSocket);
  void ExpireLingering(int64_t aNow);
  void CloseNow(TTcpSocket& aSocket);
  void Reap();
  void SweepIdleOutput(int64_t aNow);
  void ReleaseOutput(TTcpSocket& aSocket);
  // Counts a change of a backlog from aBefore bytes to aAfter toward the total bound.
  void CountBacklog(size_t aBefore, size_t aAfter) {
    FOutputBeyond += (aAfter > TCP_OUTPUT_NORMAL ? aAfter - TCP_OUTPUT_NORMAL : 0) -
                     (aBefore > TCP_OUTPUT_NORMAL ? aBefore - TCP_OUTPUT_NORMAL : 0);
  }
  void ReportError(const std::string& aOperation, int aErrno, TTcpSocket* aSocket);
  void Unindex(TTcpSocket& aSocket);
  void MoveTo(TTcpSocket& aSocket, TList& aList);

  int FEpoll = -1;
  std::unique_ptr<TTcpSocket> FListener;
  std::unique_ptr<TTcpSocket> FAcceptFailed;  // stands for the connection an accept could not create
  TList FConnections;  // in accept order
  TList FLingering;    // in order of their deadlines
  TList FDead;         // closed, freed once nothing refers to them
  std::unordered_map<int32_t, TTcpSocket*> FByUserData;
  std::vector<TTcpSocket*> FQueue;
  std::vector<TTcpSocket*> FFlushing;
  std::unique_ptr<epoll_event[]> FEvents;
  bool FAcceptPaused = false;
  bool FAcceptFailing = false;  // an exhaustion episode is running; reported once
  bool FDescriptorFreed = false;
  bool FDispatching = false;  // inside CallAction, whose lists and events point to sockets
  int64_t FAcceptResumeAt = 0;
  int64_t FNextSweep = 0;
  uint64_t FWriteCalls = 0;
  size_t FOutputBeyond = 0;
};
