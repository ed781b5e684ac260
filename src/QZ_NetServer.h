// The room server: one record per connected game client, the framing of their byte streams,
// the relay inside rooms, the messages addressed to the server itself, rooms and hosting
// rights, pings and time-outs, server information and the status files.
//
// It talks to the network only through TQZNetTransport. Sends can report a connection gone
// while they run (a failed send, a kick), and that disconnect handling sends further
// messages; every walk over clients therefore tolerates removals under it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "QZ_CommonClasses.h"
#include "QZ_CommonEvents.h"
#include "QZ_NetServerLNet.h"
#include "QZ_NetworkTypes.h"

// The packet header in front of every payload, little-endian on the wire.
constexpr uint32_t PACKET_HEADER_SIZE = 12;
// A connection with this much output still waiting gets no new ping list: the next round's
// list supersedes it anyway, and a crowd joining at once (each join runs a round) would
// otherwise queue one list per join for every connection, past what the transport will hold
// for it, and every client would lose its connection.
constexpr size_t PING_LIST_BACKLOG = 64 * 1024;

// Status lines that input can cause again and again (a client's corrupt data, an answer over the
// packet limit, the transport's errors, a departure reported twice) are limited per cause and
// line and, over the whole server, per kind of line, each as a token bucket: a burst of
// STATUS_BURST lines passes as it is, then one line per STATUS_REFILL_MS.
constexpr int32_t STATUS_BURST = 10;
constexpr uint32_t STATUS_REFILL_MS = 1000;
// The cause of lines that belong to the whole server rather than to one client.
constexpr int32_t STATUS_SERVER_WIDE = NET_ADDRESS_ALL;
// Deferred ping rounds and status-file writes wait at most this long.
constexpr uint32_t COALESCE_WINDOW_MS = 250;
// A receive buffer that grew beyond this is released once it is empty again: a few large
// packets must not keep their memory for as long as the connection stays, while ordinary
// packets that straddle reads still reuse the buffer.
constexpr size_t RECEIVE_BUFFER_KEPT = 4096;

// True once the window since aSince is over. A clock that went back, or wrapped, ends the
// window as well, so that nothing waits for hours.
inline bool WindowOver(uint32_t aNow, uint32_t aSince, uint32_t aWindow) {
  const int64_t elapsed = int64_t{aNow} - int64_t{aSince};
  return elapsed < 0 || elapsed >= aWindow;
}

// Work that changes ask for (a join's ping round, a rewrite of the status files): done at once
// unless it was done within the last COALESCE_WINDOW_MS, else it waits, once for all the
// changes meanwhile, for the window's end.
class TQZCoalesced {
 public:
  // True when the work is to be done now; otherwise it is marked as waiting.
  bool Ask(uint32_t aNow) {
    if (FDone && !WindowOver(aNow, FLast, COALESCE_WINDOW_MS)) {
      FWaiting = true;
      return false;
    }
    return true;
  }
  bool Waiting() const { return FWaiting; }
  // Waiting, and the window is over.
  bool Due(uint32_t aNow) const { return FWaiting && WindowOver(aNow, FLast, COALESCE_WINDOW_MS); }
  // The work was done at aNow; a new window begins.
  void Done(uint32_t aNow) {
    FWaiting = false;
    FDone = true;
    FLast = aNow;
  }
  // The work was tried at aNow and failed: it is done again at the window's end.
  void Retry(uint32_t aNow) {
    Done(aNow);
    FWaiting = true;
  }
  // What waited is no longer wanted.
  void Forget() { FWaiting = false; }

 private:
  bool FWaiting = false;
  bool FDone = false;
  uint32_t FLast = 0;
};

// The token buckets of the repeated status lines. Each line of a client has a bucket of its own,
// keyed by cause and line; on top of that each kind of line (the line with its numbers left
// out) has one bucket for the whole server, so that a client that reconnects, or many clients
// at once, earn no fresh allowance. A line is written only when both buckets allow it. A line
// left out is counted once, in the bucket that refused it, and a summary line with the count
// is written before the next line of that bucket gets through, once the bucket has a token
// again (Idle), or, for a client's own buckets, when the cause goes (Release).
class TQZStatusLimiter {
 public:
  // Writes aLine through aWrite unless a bucket of aLine is spent. A line of STATUS_SERVER_WIDE
  // has only the bucket of its kind.
  void Write(int32_t aCause, const std::string& aLine, uint32_t aNow, const TGetStrProc& aWrite);
  // Writes the summaries that are due: of every bucket that has a token again. Forgets the
  // buckets that have filled up again. Cheap to call on every pass.
  void Idle(uint32_t aNow, const TGetStrProc& aWrite);
  // Writes the summaries of aCause's own buckets and forgets them: the client has left.
  void Release(int32_t aCause, const TGetStrProc& aWrite);
  bool Empty() const { return FBuckets.empty() && FKinds.empty(); }
  // "Warning: 7 more lines like "<aLine>" were left out", with " for client N" when aCause is one.
  static std::string Summary(int32_t aCause, const std::string& aLine, uint64_t aCount);
  // aLine with every run of digits replaced by "#": the key of its kind's bucket.
  static std::string KindOf(const std::string& aLine);

 private:
  struct TBucket {
    int64_t Tokens;   // in milliseconds of refill: one line costs STATUS_REFILL_MS
    uint32_t Stamp;   // the clock reading up to which Tokens is counted
    uint64_t LeftOut;
  };
  struct TKindBucket : TBucket {
    // The first line that this bucket left out since its last summary, which quotes it.
    std::string Example;
  };
  using TKey = std::pair<int32_t, std::string>;
  static void Refill(TBucket& aBucket, uint32_t aNow);
  // Takes the token of a line that passes; the summary of what aBucket left out before it, or
  // nothing when it left out none.
  static std::string Pay(TBucket& aBucket, int32_t aCause, const std::string& aLine);
  // Refills every bucket of aBuckets, adds to aDue the summaries of those with a token again
  // (aSummaryOf gives the text of an entry) and forgets those that are full again.
  template <class Map, class SummaryOf>
  static void Sweep(Map& aBuckets, uint32_t aNow, std::vector<std::string>& aDue, SummaryOf aSummaryOf);

  // Ordered, so that the buckets of one cause lie together and summaries come in a fixed order.
  std::map<TKey, TBucket> FBuckets;
  std::map<std::string, TKindBucket> FKinds;
  uint32_t FLastSweep = 0;
};

class TQZServerClient {
 public:
  TQZServerClient(int32_t aHandle, int32_t aRoom, uint64_t aSerial);

  int32_t Handle() const { return FHandle; }
  int32_t Room() const { return FRoom; }
  uint16_t Ping() const { return FPing; }
  uint32_t PingStarted() const { return FPingStarted; }
  // Received bytes not yet cut into packets.
  uint32_t BufferSize() const { return FBufferSize; }
  // The bytes the buffer holds allocated for them, used or not.
  size_t BufferAllocated() const { return FBuffer.size(); }
  uint64_t Serial() const { return FSerial; }

 private:
  friend class TQZNetServer;
  friend class TQZClientsList;

  // Frees the receive buffer, counted so that the process can give the memory back.
  void ReleaseBuffer();

  int32_t FHandle;
  int32_t FRoom;
  uint32_t FPingStarted = 0;  // 0: no ping pending
  uint16_t FPing = 0;
  uint32_t FBufferSize = 0;
  // Holds the FBufferSize bytes at its front. It grows as packets need and is kept while it is
  // small (RECEIVE_BUFFER_KEPT), so that ordinary partial packets cost no allocation.
  std::vector<uint8_t> FBuffer;
  // Rank in connection order, never reused: walks find their place again by it after a
  // removal, and a record that went away cannot be mistaken for a later one.
  uint64_t FSerial;
};

// The registered clients in the order in which they connected, with an index by handle.
class TQZClientsList {
 public:
  TQZClientsList() = default;
  ~TQZClientsList() { Clear(); }
  TQZClientsList(const TQZClientsList&) = delete;
  TQZClientsList& operator=(const TQZClientsList&) = delete;

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  TQZServerClient& AddPlayer(int32_t aHandle, int32_t aRoom);
  void RemPlayer(int32_t aHandle);
  TQZServerClient& GetItem(int32_t Index) const;
  // The first record in list order with that handle, or nullptr.
  TQZServerClient* GetByHandle(int32_t aHandle) const;
  void Clear();

  const std::vector<std::unique_ptr<TQZServerClient>>& Items() const { return FItems; }

 private:
  std::vector<std::unique_ptr<TQZServerClient>> FItems;
  std::unordered_map<int32_t, TQZServerClient*> FIndex;
  uint64_t FNextSerial = 1;
};

// Text helpers of the status files.
// Keeps the bytes 32 to 126 and 160 to 255 but "&" and "<", in order; drops all others.
std::string CleanString(const std::string& aStr);
// Drops every byte that is not part of a well-formed UTF-8 sequence.
std::string ValidUTF8Only(const std::string& aStr);
// A client text for the XML document, which declares UTF-8 and has to parse: CleanString, then
// also drops what forms no valid UTF-8, the non-characters U+FFFE and U+FFFF, and every ">"
// that would end "]]>".
std::string CleanXMLString(const std::string& aStr);
// S is decimal digits; Chr goes between groups of three counted from the right.
std::string AddThousandSeparator(const std::string& S, char Chr = ',');
// The status name with its extension replaced by ".xml", or ".xml" appended when it has none.
std::string XMLStatusPath(const std::string& aHTMLPath);
// Replaces the file by a whole copy moved into place, or writes it in place where no such copy
// can be put there (none yet, a full disk, a folder that refuses the move, more than one link);
// EInOutError when the write in place fails.
void WriteWholeFile(const std::string& aPath, const std::string& aText);

// "Error: Status file <aPath> cannot be written (<aReason>)".
std::string StatusFailingText(const std::string& aPath, const std::string& aReason);
constexpr const char* STATUS_WRITABLE_AGAIN_TEXT = "Status files can be written again";

struct TQZRoomInfo {
  int32_t HostHandle = NET_ADDRESS_EMPTY;
  std::unique_ptr<TMPGameInfo> GameInfo;
  // The room's clients in connection order (the client list owns them).
  std::vector<TQZServerClient*> Members;
};

class TQZNetServer {
 public:
  // aTransport replaces the TCP transport (tests use a fake); empty means TQZNetServerLNet.
  TQZNetServer(uint16_t aMaxRooms, uint16_t aKickTimeout, const std::string& aHTMLStatusFile,
               const std::string& aWelcomeMessage, std::unique_ptr<TQZNetTransport> aTransport = nullptr);
  ~TQZNetServer();
  TQZNetServer(const TQZNetServer&) = delete;
  TQZNetServer& operator=(const TQZNetServer&) = delete;

  void StartListening(const std::string& aPort, const std::string& aServerName);
  void StopListening();
  void ClearClients();
  void UpdateStateIdle();
  int32_t GetPlayerCount() const;
  void UpdateSettings(uint16_t aKickTimeout, const std::string& aHTMLStatusFile,
                      const std::string& aWelcomeMessage, const std::string& aServerName);
  bool Listening() const { return FListening; }

  // One ping round: the ping list to every connection, a ping to every client with none
  // pending, and the time-out of every client whose ping has waited too long.
  void MeasurePings();
  // Appends the mk_ServerInfo payload (occupied rooms, then one room offered for joining).
  void SaveServerInfo(TQZMemoryStream& M) const;
  // Appends the room server's own descriptions of the occupied rooms; aList must be given.
  void GetServerInfo(std::vector<TMPGameInfo*>* aList) const;
  // Writes both status files now (when a name is set). A file that cannot be written costs the
  // games nothing: the first failure is told (StatusFailingText), the write is tried again at
  // the end of every window until it works, and the first write that works again says so
  // (STATUS_WRITABLE_AGAIN_TEXT).
  void SaveHTMLStatus();

  // Room queries.
  int32_t GetRoomClientsCount(int32_t aRoom) const;
  int32_t GetFirstRoomClient(int32_t aRoom) const;
  int32_t RoomCount() const { return FRoomCount; }
  int32_t RoomHost(int32_t aRoom) const { return FRoomInfo.at(static_cast<size_t>(aRoom)).HostHandle; }
  const TMPGameInfo& RoomGameInfo(int32_t aRoom) const { return *FRoomInfo.at(static_cast<size_t>(aRoom)).GameInfo; }
  const TQZClientsList& Clients() const { return *FClientList; }

  int64_t BytesTX = 0;
  int64_t BytesRX = 0;
  TGetStrProc FOnStatusMessage;
  // The millisecond clock of pings and time-outs; replaceable so that time can be set.
  std::function<uint32_t()> FGetTickCount;

 private:
  // Transport callbacks.
  void Error(const std::string& S);
  void ClientConnect(int32_t aHandle);
  void ClientDisconnect(int32_t aHandle);
  void DataAvailable(int32_t aHandle, const void* aData, uint32_t aLength);

  void Status(const std::string& S);
  // Status for a line that aCause (a client handle, or STATUS_SERVER_WIDE) can cause again and
  // again: through the limiter.
  void LimitedStatus(int32_t aCause, const std::string& S);
  bool IsValidHandle(int32_t aHandle) const;
  // aSkipBacklogged: to NET_ADDRESS_ALL, leave out connections with PING_LIST_BACKLOG bytes or
  // more still waiting for the system.
  void SendMessage(int32_t aRecipient, TQZMessageKind aKind, int32_t aMsg, const std::string& aText,
                   bool aSkipBacklogged = false);
  // Handles one complete packet; false when the sending connection is gone afterwards.
  bool DispatchPacket(int32_t aHandle, uint64_t aSerial, const uint8_t* aPacket, uint32_t aLength);
  bool StillRegistered(int32_t aHandle, uint64_t aSerial) const;
  void RecieveMessage(int32_t aSenderHandle, const void* aData, uint32_t aLength);
  void PongReceived(TQZServerClient& aClient);

  // A join's ping round: at once, unless a join's round ran within the window; then once at
  // the window's end (UpdateStateIdle) or with the next periodic round.
  void JoinRound();
  // The status files after a change: at once, unless they were written within the window;
  // then once at the window's end (UpdateStateIdle).
  void StatusChanged();
  // The rooms' membership or descriptions changed: the server information is built anew.
  void RoomsChanged() { FServerInfoValid = false; }
  // The mk_ServerInfo payload, built once per change of the rooms.
  const std::string& ServerInfoText();

  // Rooms.
  void AddClientToRoom(int32_t aHandle, int32_t Room);
  void RefuseToJoin(int32_t aHandle, const std::string& aReason);
  bool AddNewRoom();
  int32_t GetFirstAvailableRoom();
  std::vector<TQZServerClient*>& MembersOf(int32_t aRoom);

  // Walk aList (ordered by serial: the client list or a room's members) first to last, or
  // last to first, calling aVisit for each client registered when the walk began and still
  // registered at its turn, exactly once; aVisit returns false to end the walk early. After a
  // visit that changed any client's place the walk finds its place again by serial, so
  // removals under it are skipped and nothing past the end is read. Templates, so that a
  // relay costs no allocation for the visitor.
  template <class List, class Visit>
  void WalkForward(const List& aList, Visit&& aVisit);
  template <class List, class Visit>
  void WalkBackward(const List& aList, Visit&& aVisit);

  std::unique_ptr<TQZNetTransport> FServer;
  std::unique_ptr<TQZClientsList> FClientList;
  bool FListening = false;
  uint16_t FMaxRooms;
  std::string FHTMLStatusFile;
  std::string FWelcomeMessage;
  std::string FServerName;
  uint16_t FKickTimeout;
  int32_t FRoomCount = 0;
  std::unique_ptr<TMPGameInfo> FEmptyGameInfo;
  std::vector<TQZRoomInfo> FRoomInfo;
  // The clients in no room, in connection order (the room members of room -1).
  std::vector<TQZServerClient*> FNoRoom;
  // Raised by every change of a client's place, so that a walk knows when to find its place again.
  uint64_t FChanges = 0;

  TQZStatusLimiter FLimiter;
  TQZCoalesced FJoinRound;
  TQZCoalesced FStatusWrite;
  // The last write of the status files failed; its line has been written.
  bool FStatusFailing = false;
  std::string FServerInfo;
  bool FServerInfoValid = false;
};

template <class List, class Visit>
void TQZNetServer::WalkForward(const List& aList, Visit&& aVisit) {
  if (aList.empty()) return;
  // Clients that arrive during the walk are not served by it.
  const uint64_t last = aList.back()->FSerial;
  size_t i = 0;
  while (i < aList.size()) {
    TQZServerClient& client = *aList[i];
    const uint64_t serial = client.FSerial;
    if (serial > last) return;
    const uint64_t changes = FChanges;
    if (!aVisit(client)) return;
    if (FChanges == changes) {
      ++i;
    } else {
      i = static_cast<size_t>(std::upper_bound(aList.begin(), aList.end(), serial,
                                               [](uint64_t s, const auto& c) { return s < c->FSerial; }) -
                              aList.begin());
    }
  }
}

template <class List, class Visit>
void TQZNetServer::WalkBackward(const List& aList, Visit&& aVisit) {
  size_t i = aList.size();
  while (i > 0) {
    TQZServerClient& client = *aList[i - 1];
    const uint64_t serial = client.FSerial;
    const uint64_t changes = FChanges;
    if (!aVisit(client)) return;
    if (FChanges == changes) {
      --i;
    } else {
      // Everything still to visit has a smaller serial than the client just visited.
      i = static_cast<size_t>(std::lower_bound(aList.begin(), aList.end(), serial,
                                               [](const auto& c, uint64_t s) { return c->FSerial < s; }) -
                              aList.begin());
    }
  }
}
