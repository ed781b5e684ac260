// The room server's core: client records, lifecycle, the packet writer, the framing of
// received bytes, the relay and the messages addressed to the server.
#include "QZ_NetServer.h"

#include <bit>
#include <cstring>

#include "Platform/Exceptions.h"
#include "Platform/Memory.h"
#include "QZ_Defaults.h"
#include "QZ_Utils.h"

static_assert(std::endian::native == std::endian::little, "headers are read and written in place");

namespace {
struct TPacketHeader {
  int32_t PacketSender;
  int32_t PacketRecipient;
  uint32_t PacketLength;
};

TPacketHeader ReadHeader(const uint8_t* aBytes) {
  TPacketHeader h;
  std::memcpy(&h.PacketSender, aBytes, 4);
  std::memcpy(&h.PacketRecipient, aBytes + 4, 4);
  std::memcpy(&h.PacketLength, aBytes + 8, 4);
  return h;
}

// Takes the parameter of a server-addressed message; false when the payload is too short to
// hold it, so that a cut message is never read beyond its own bytes.
bool ReadParameter(TQZMemoryStream& M, TQZPacketFormat aFormat, int32_t& aNumber, std::string& aText) {
  switch (aFormat) {
    case TQZPacketFormat::pfNoData:
      return true;
    case TQZPacketFormat::pfNumber:
      return M.Read(aNumber) == 4;
    case TQZPacketFormat::pfText: {
      if (M.Size() - M.Position() < 2) return false;
      const int64_t start = M.Position();
      uint16_t count = 0;
      M.Read(count);
      if (M.Size() - M.Position() < count) return false;
      M.SetPosition(start);
      M.Read(aText);
      return true;
    }
  }
  return false;
}
}  // namespace

// ---- TQZServerClient and TQZClientsList ----

TQZServerClient::TQZServerClient(int32_t aHandle, int32_t aRoom, uint64_t aSerial)
    : FHandle(aHandle), FRoom(aRoom), FSerial(aSerial) {}

void TQZServerClient::ReleaseBuffer() {
  NoteReleased(FBuffer.capacity());
  std::vector<uint8_t>().swap(FBuffer);
}

TQZServerClient& TQZClientsList::AddPlayer(int32_t aHandle, int32_t aRoom) {
  FItems.push_back(std::make_unique<TQZServerClient>(aHandle, aRoom, FNextSerial++));
  TQZServerClient* client = FItems.back().get();
  // A handle that is already registered (only after the transport's numbering wrapped) keeps
  // its first record in the index, as a look-up in list order would find.
  FIndex.try_emplace(aHandle, client);
  return *client;
}

void TQZClientsList::RemPlayer(int32_t aHandle) {
  TQZServerClient* client = GetByHandle(aHandle);
  QZ_ASSERT(client != nullptr, "TQZClientsList. Can not remove player");
  // The list is ordered by serial, so the record is found by halving.
  auto it = std::lower_bound(FItems.begin(), FItems.end(), client->FSerial,
                             [](const auto& c, uint64_t s) { return c->FSerial < s; });
  FIndex.erase(aHandle);
  NoteReleased(client->FBuffer.capacity());
  it = FItems.erase(it);
  for (; it != FItems.end(); ++it) {
    if ((*it)->FHandle == aHandle) {
      FIndex.emplace(aHandle, it->get());
      break;
    }
  }
}

TQZServerClient& TQZClientsList::GetItem(int32_t Index) const {
  QZ_ASSERT(Index >= 0 && Index < Count(), "Tried to access invalid client index");
  return *FItems[static_cast<size_t>(Index)];
}

TQZServerClient* TQZClientsList::GetByHandle(int32_t aHandle) const {
  auto it = FIndex.find(aHandle);
  return it == FIndex.end() ? nullptr : it->second;
}

void TQZClientsList::Clear() {
  FIndex.clear();
  FItems.clear();
}

// ---- Lifecycle ----

TQZNetServer::TQZNetServer(uint16_t aMaxRooms, uint16_t aKickTimeout, const std::string& aHTMLStatusFile,
                           const std::string& aWelcomeMessage, std::unique_ptr<TQZNetTransport> aTransport)
    : FGetTickCount(FakeGetTickCount),
      FMaxRooms(aMaxRooms),
      FHTMLStatusFile(aHTMLStatusFile),
      FWelcomeMessage(aWelcomeMessage),
      FKickTimeout(aKickTimeout) {
  FEmptyGameInfo = std::make_unique<TMPGameInfo>();
  FEmptyGameInfo->GameTime = -1.0;
  FClientList = std::make_unique<TQZClientsList>();
  FServer = aTransport ? std::move(aTransport) : std::make_unique<TQZNetServerLNet>();
}

TQZNetServer::~TQZNetServer() {
  StopListening();
  FServer.reset();
  ClearClients();
}

void TQZNetServer::StartListening(const std::string& aPort, const std::string& aServerName) {
  FRoomCount = 0;
  FRoomInfo.clear();
  QZ_ASSERT(AddNewRoom(), "");
  FServerName = aServerName;
  FServer->FOnError = [this](const std::string& S) { Error(S); };
  FServer->FOnClientConnect = [this](int32_t aHandle) { ClientConnect(aHandle); };
  FServer->FOnClientDisconnect = [this](int32_t aHandle) { ClientDisconnect(aHandle); };
  FServer->FOnDataAvailable = [this](int32_t aHandle, const void* aData, uint32_t aLength) {
    DataAvailable(aHandle, aData, aLength);
  };
  FServer->StartListening(aPort);
  Status("Listening on port " + aPort);
  FListening = true;
  RoomsChanged();
  SaveHTMLStatus();
}

void TQZNetServer::StopListening() {
  FOnStatusMessage = nullptr;
  // A change that waits for its window is written now, while its rooms still stand, or the
  // files would keep an older state through the pause, or for good. A failed write costs no
  // more than that last change, told to nobody, since stopping reports nothing.
  if (FStatusWrite.Waiting()) SaveHTMLStatus();
  FServer->StopListening();
  FListening = false;
  // The records stay registered with their room numbers until ClearClients or destruction.
  FRoomInfo.clear();
  FRoomCount = 0;
  ++FChanges;
  // The join round that waited belongs to the rooms just discarded; the lines left out are
  // not reported either, like everything else from here on.
  FJoinRound.Forget();
  FLimiter = TQZStatusLimiter();
  RoomsChanged();
}

void TQZNetServer::ClearClients() {
  for (TQZRoomInfo& room : FRoomInfo) room.Members.clear();
  FNoRoom.clear();
  FClientList->Clear();
  ++FChanges;
  RoomsChanged();
}

void TQZNetServer::UpdateStateIdle() {
  FServer->UpdateStateIdle();
  // Work deferred to the end of its window; the clock is read only when there is some.
  if (!FListening || (!FJoinRound.Waiting() && !FStatusWrite.Waiting() && FLimiter.Empty())) return;
  const uint32_t now = FGetTickCount();
  if (FJoinRound.Due(now)) MeasurePings();
  if (FStatusWrite.Due(now)) SaveHTMLStatus();
  if (!FLimiter.Empty()) FLimiter.Idle(now, [this](const std::string& S) { Status(S); });
}

int32_t TQZNetServer::GetPlayerCount() const {
  int32_t count = 0;
  for (const auto& client : FClientList->Items())
    if (client->FRoom != -1) ++count;
  return count;
}

void TQZNetServer::UpdateSettings(uint16_t aKickTimeout, const std::string& aHTMLStatusFile,
                                  const std::string& aWelcomeMessage, const std::string& aServerName) {
  // What waits for its window belongs to the files of the old name.
  if (aHTMLStatusFile != FHTMLStatusFile && FStatusWrite.Waiting()) SaveHTMLStatus();
  FKickTimeout = aKickTimeout;
  FHTMLStatusFile = aHTMLStatusFile;
  FWelcomeMessage = aWelcomeMessage;
  if (aServerName != FServerName) SendMessage(NET_ADDRESS_ALL, TQZMessageKind::mk_ServerName, 0, aServerName);
  FServerName = aServerName;
}

// ---- Status texts ----

void TQZNetServer::Status(const std::string& S) {
  if (FOnStatusMessage) FOnStatusMessage("Server: " + S);
}

void TQZNetServer::LimitedStatus(int32_t aCause, const std::string& S) {
  if (!FOnStatusMessage) return;
  FLimiter.Write(aCause, S, FGetTickCount(), [this](const std::string& aLine) { Status(aLine); });
}

// The transport's texts carry no handle; a storm of one of them is limited server-wide.
void TQZNetServer::Error(const std::string& S) { LimitedStatus(STATUS_SERVER_WIDE, S); }

// ---- Greeting ----

void TQZNetServer::ClientConnect(int32_t aHandle) {
  TQZServerClient& client = FClientList->AddPlayer(aHandle, -1);
  FNoRoom.push_back(&client);
  ++FChanges;
  SendMessage(aHandle, TQZMessageKind::mk_GameVersion, 0, NET_PROTOCOL_REVISON);
  if (!FWelcomeMessage.empty()) SendMessage(aHandle, TQZMessageKind::mk_WelcomeMessage, 0, FWelcomeMessage);
  SendMessage(aHandle, TQZMessageKind::mk_ServerName, 0, FServerName);
  SendMessage(aHandle, TQZMessageKind::mk_IndexOnServer, aHandle, "");
}

// ---- Packet writer ----

void TQZNetServer::SendMessage(int32_t aRecipient, TQZMessageKind aKind, int32_t aMsg, const std::string& aText,
                               bool aSkipBacklogged) {
  // The size is known before anything is built, so that a text too long for the stream's
  // 16-bit length (a server list or ping list that clients made large) is refused like any
  // other packet over the limit instead of failing the whole server.
  const TQZPacketFormat format = PacketFormatOf(aKind);
  size_t parameter = 0;
  if (format == TQZPacketFormat::pfNumber) parameter = 4;
  if (format == TQZPacketFormat::pfText) parameter = 2 + aText.size();
  if (PACKET_HEADER_SIZE + 1 + parameter > static_cast<size_t>(MAX_PACKET_SIZE)) {
    // A client can ask for an answer over the limit again and again, and the ping list to
    // every connection stays over it on every round: limited per recipient.
    LimitedStatus(aRecipient, "Error: Packet over size limit");
    return;
  }

  TQZMemoryStream M;
  M.Write(NET_ADDRESS_SERVER);
  M.Write(aRecipient);
  M.Write(int32_t{0});
  M.Write(aKind);
  switch (format) {
    case TQZPacketFormat::pfNoData: break;
    case TQZPacketFormat::pfNumber: M.Write(aMsg); break;
    case TQZPacketFormat::pfText: M.Write(aText); break;
  }
  const int64_t size = M.Size();
  M.SetPosition(8);
  M.Write(static_cast<int32_t>(size - PACKET_HEADER_SIZE));
  // The stream is this call's own, so sends nested inside a failing send cannot disturb it.
  const uint8_t* bytes = M.Memory();
  const uint32_t length = static_cast<uint32_t>(size);
  if (aRecipient == NET_ADDRESS_ALL) {
    WalkForward(FClientList->Items(), [&](TQZServerClient& client) {
      if (!aSkipBacklogged || FServer->PendingBytes(client.FHandle) < PING_LIST_BACKLOG)
        FServer->SendData(client.FHandle, bytes, length);
      return true;
    });
  } else {
    FServer->SendData(aRecipient, bytes, length);
  }
  BytesTX += size;
}

// ---- Framing and relay ----

bool TQZNetServer::IsValidHandle(int32_t aHandle) const {
  if (aHandle >= NET_ADDRESS_SERVER && aHandle <= NET_ADDRESS_OTHERS) return true;
  return aHandle >= FIRST_TAG && aHandle <= FServer->GetMaxHandle();
}

bool TQZNetServer::StillRegistered(int32_t aHandle, uint64_t aSerial) const {
  const TQZServerClient* client = FClientList->GetByHandle(aHandle);
  return client != nullptr && client->FSerial == aSerial;
}

void TQZNetServer::DataAvailable(int32_t aHandle, const void* aData, uint32_t aLength) {
  TQZServerClient* client = FClientList->GetByHandle(aHandle);
  if (client == nullptr) {
    LimitedStatus(aHandle, "Warning: Data Available from an unassigned client");
    return;
  }
  const uint64_t serial = client->FSerial;
  const uint8_t* chunk = static_cast<const uint8_t*>(aData);
  uint32_t left = aLength;

  auto headerIsCorrupt = [&](const TPacketHeader& h) {
    if (IsValidHandle(h.PacketRecipient) && h.PacketSender == aHandle &&
        h.PacketLength <= static_cast<uint32_t>(MAX_PACKET_SIZE))
      return false;
    LimitedStatus(aHandle, "Warning: Corrupt data received from client " + std::to_string(aHandle));
    // Everything held goes, the bytes behind the bad header included.
    client->FBufferSize = 0;
    client->ReleaseBuffer();
    return true;
  };
  auto hold = [&](uint32_t aCount) {
    const size_t needed = size_t{client->FBufferSize} + aCount;
    if (client->FBuffer.size() < needed) client->FBuffer.resize(std::max(needed, client->FBuffer.size() * 2));
    std::memcpy(client->FBuffer.data() + client->FBufferSize, chunk, aCount);
    client->FBufferSize += aCount;
    chunk += aCount;
    left -= aCount;
  };

  // 1. Complete the packet held from earlier data, taking only the bytes it still lacks.
  if (client->FBufferSize > 0) {
    if (client->FBufferSize < PACKET_HEADER_SIZE) hold(std::min(left, PACKET_HEADER_SIZE - client->FBufferSize));
    if (client->FBufferSize < PACKET_HEADER_SIZE) return;
    const TPacketHeader h = ReadHeader(client->FBuffer.data());
    if (headerIsCorrupt(h)) return;
    const uint32_t whole = PACKET_HEADER_SIZE + h.PacketLength;
    hold(std::min(left, whole - client->FBufferSize));
    if (client->FBufferSize < whole) return;
    if (!DispatchPacket(aHandle, serial, client->FBuffer.data(), whole)) return;
    client->FBufferSize = 0;
    if (client->FBuffer.size() > RECEIVE_BUFFER_KEPT) client->ReleaseBuffer();
  }

  // 2. With nothing held, whole packets are cut straight from the received chunk.
  while (left >= PACKET_HEADER_SIZE) {
    const TPacketHeader h = ReadHeader(chunk);
    if (headerIsCorrupt(h)) return;
    const uint32_t whole = PACKET_HEADER_SIZE + h.PacketLength;
    if (left < whole) break;
    if (!DispatchPacket(aHandle, serial, chunk, whole)) return;
    chunk += whole;
    left -= whole;
  }

  // 3. Keep the incomplete rest for the next data.
  if (left > 0) hold(left);
}

bool TQZNetServer::DispatchPacket(int32_t aHandle, uint64_t aSerial, const uint8_t* aPacket, uint32_t aLength) {
  const TPacketHeader h = ReadHeader(aPacket);
  // The sender can only have gone when some client's place changed, so the look-up is needed
  // only then.
  uint64_t changes = FChanges;
  bool stays = true;
  auto senderStays = [&] {
    if (stays && FChanges != changes) {
      changes = FChanges;
      stays = StillRegistered(aHandle, aSerial);
    }
    return stays;
  };
  // The room is looked up per packet: a join earlier in the same data applies to what follows.
  const int32_t room = FClientList->GetByHandle(aHandle)->FRoom;
  switch (h.PacketRecipient) {
    case NET_ADDRESS_SERVER:
      RecieveMessage(h.PacketSender, aPacket + PACKET_HEADER_SIZE, h.PacketLength);
      break;
    case NET_ADDRESS_HOST:
      if (room != -1) FServer->SendData(FRoomInfo[static_cast<size_t>(room)].HostHandle, aPacket, aLength);
      break;
    case NET_ADDRESS_ALL:
    case NET_ADDRESS_OTHERS: {
      const bool others = h.PacketRecipient == NET_ADDRESS_OTHERS;
      WalkForward(MembersOf(room), [&](TQZServerClient& member) {
        if (others && member.FHandle == aHandle) return true;
        FServer->SendData(member.FHandle, aPacket, aLength);
        // The packet lives in the sender's buffer: once the sender is gone, so is the packet.
        return senderStays();
      });
      break;
    }
    default:
      FServer->SendData(h.PacketRecipient, aPacket, aLength);
      break;
  }
  return senderStays();
}

// ---- Messages addressed to the server ----

void TQZNetServer::RecieveMessage(int32_t aSenderHandle, const void* aData, uint32_t aLength) {
  BytesRX += aLength;

  TQZMemoryStream M;
  if (aLength > 0) M.Write(aData, static_cast<int32_t>(aLength));
  M.SetPosition(0);
  uint8_t kindByte = 0;
  const bool hasKind = M.Read(kindByte) == 1 && kindByte < MESSAGE_KIND_COUNT;
  const TQZMessageKind kind = static_cast<TQZMessageKind>(kindByte);
  int32_t number = 0;
  std::string text;
  const bool complete = hasKind && ReadParameter(M, PacketFormatOf(kind), number, text);

  TQZServerClient* sender = FClientList->GetByHandle(aSenderHandle);
  if (sender == nullptr) {
    LimitedStatus(aSenderHandle, "Warning: Received data from an unassigned client");
    return;
  }
  // A payload without a kind, with an unknown kind or cut inside its parameter is ignored
  // like a kind the server does not handle.
  if (!complete) return;

  switch (kind) {
    case TQZMessageKind::mk_JoinRoom:
      AddClientToRoom(aSenderHandle, number);
      break;
    case TQZMessageKind::mk_SetGameInfo:
      // A client in no room has no description to set.
      if (sender->FRoom == -1) break;
      FRoomInfo[static_cast<size_t>(sender->FRoom)].GameInfo->LoadFromText(text);
      RoomsChanged();
      StatusChanged();
      break;
    case TQZMessageKind::mk_KickPlayer: {
      const int32_t room = sender->FRoom;
      if (room == -1 || FRoomInfo[static_cast<size_t>(room)].HostHandle != aSenderHandle) break;
      const TQZServerClient* target = FClientList->GetByHandle(number);
      if (target == nullptr || target->FRoom != room) break;
      SendMessage(number, TQZMessageKind::mk_Kicked, 0, "You were kicked by the host");
      FServer->Kick(number);
      break;
    }
    case TQZMessageKind::mk_GetServerInfo:
      SendMessage(aSenderHandle, TQZMessageKind::mk_ServerInfo, 0, ServerInfoText());
      break;
    case TQZMessageKind::mk_Pong:
      PongReceived(*sender);
      break;
    default:
      break;
  }
}
