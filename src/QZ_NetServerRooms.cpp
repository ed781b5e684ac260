// Rooms and hosting rights: joins and refusals, departures and the hand-over of hosting.
#include "Platform/Exceptions.h"
#include "QZ_NetServer.h"

namespace {
// Member lists stay in connection order, which is the order of serials.
std::vector<TQZServerClient*>::iterator PlaceOf(std::vector<TQZServerClient*>& aList, uint64_t aSerial) {
  // The binary search yields the member with this serial, or else the slot where it belongs: in a
  // list with serials 3, 5 and 9, asking for 6 gives the place of 9. It works only while the list
  // stays sorted.
  return std::lower_bound(aList.begin(), aList.end(), aSerial,
                          [](const TQZServerClient* c, uint64_t s) { return c->Serial() < s; });
}

void InsertMember(std::vector<TQZServerClient*>& aList, TQZServerClient* aClient) {
  aList.insert(PlaceOf(aList, aClient->Serial()), aClient);
}

void EraseMember(std::vector<TQZServerClient*>& aList, const TQZServerClient* aClient) {
  auto it = PlaceOf(aList, aClient->Serial());
  // For a client that is not in the list, the search lands on a neighbour or on end(); the pointer
  // comparison keeps that neighbour from being erased.
  if (it != aList.end() && *it == aClient) aList.erase(it);
}
}  // namespace

// Room -1 stands for connections that have not joined a room. Other values are not checked here,
// so the caller must pass an existing room number.
std::vector<TQZServerClient*>& TQZNetServer::MembersOf(int32_t aRoom) {
  return aRoom == -1 ? FNoRoom : FRoomInfo[static_cast<size_t>(aRoom)].Members;
}

void TQZNetServer::AddClientToRoom(int32_t aHandle, int32_t Room) {
  TQZServerClient* client = FClientList->GetByHandle(aHandle);
  // A client joins at most once: a second request while it is in a room is ignored without an
  // answer.
  if (client == nullptr || client->FRoom != -1) return;

  int32_t found;
  // The number just past the last room asks for a new one: with rooms 0 to 2, number 3 creates a
  // fourth. SaveServerInfo offers this number when no room is empty, so it must be tested before
  // the range check below refuses it.
  if (Room == FRoomCount) {
    if (!AddNewRoom()) return RefuseToJoin(aHandle, "Room limit reached");
    found = Room;
  } else if (Room == -1) {
    found = GetFirstAvailableRoom();
    if (found == -1) return RefuseToJoin(aHandle, "Server is full");
  } else if (Room < 0 || Room >= FRoomCount) {
    return RefuseToJoin(aHandle, "Invalid room number");
  } else {
    found = Room;
  }

  Status("Client " + std::to_string(aHandle) + " has connected to room " + std::to_string(found));
  // Both lists and FRoom change together and before any send, because a failed send can remove the
  // client at once, and ClientDisconnect picks the list to clean by FRoom.
  EraseMember(FNoRoom, client);
  client->FRoom = found;
  InsertMember(FRoomInfo[static_cast<size_t>(found)].Members, client);
  ++FChanges;
  RoomsChanged();
  TQZRoomInfo& room = FRoomInfo[static_cast<size_t>(found)];
  if (room.HostHandle == NET_ADDRESS_EMPTY) {
    room.HostHandle = aHandle;
    SendMessage(aHandle, TQZMessageKind::mk_HostingRights, 0, "");
    Status("Host rights assigned to " + std::to_string(aHandle));
  }
  SendMessage(aHandle, TQZMessageKind::mk_ConnectedToRoom, found, "");
  JoinRound();
  StatusChanged();
}

void TQZNetServer::RefuseToJoin(int32_t aHandle, const std::string& aReason) {
  // The reason is queued before the kick, as nothing can be sent to the handle afterwards.
  SendMessage(aHandle, TQZMessageKind::mk_RefuseToJoin, 0, aReason);
  FServer->Kick(aHandle);
}

void TQZNetServer::ClientDisconnect(int32_t aHandle) {
  // The count of every line of this handle's that was left out comes before its departure.
  FLimiter.Release(aHandle, [this](const std::string& S) { Status(S); });
  TQZServerClient* client = FClientList->GetByHandle(aHandle);
  if (client == nullptr) {
    // A loop of connections that each end twice can repeat it without end; the client is gone,
    // so only the bucket of its kind limits it.
    LimitedStatus(STATUS_SERVER_WIDE, "Warning: Client " + std::to_string(aHandle) + " was already disconnected");
    return;
  }
  const int32_t room = client->FRoom;
  if (room != -1) Status("Client " + std::to_string(aHandle) + " has disconnected");
  // A record kept over a stop belongs to no room list any more.
  const bool inRoomTable = room >= -1 && room < FRoomCount;
  if (inRoomTable) EraseMember(MembersOf(room), client);
  FClientList->RemPlayer(aHandle);
  ++FChanges;
  if (room == -1 || !inRoomTable) return;

  SendMessage(NET_ADDRESS_ALL, TQZMessageKind::mk_ClientLost, aHandle, "");
  // The room may have emptied or changed hosts during that broadcast (failed sends remove
  // clients too), so its state is read afresh.
  TQZRoomInfo& info = FRoomInfo[static_cast<size_t>(room)];
  if (info.HostHandle == aHandle) {
    if (info.Members.empty()) {
      info.HostHandle = NET_ADDRESS_EMPTY;
      info.GameInfo = std::make_unique<TMPGameInfo>();
    } else {
      const int32_t newHost = GetFirstRoomClient(room);
      info.HostHandle = newHost;
      SendMessage(NET_ADDRESS_ALL, TQZMessageKind::mk_ReassignHost, newHost, "");
      Status("Reassigned hosting rights for room " + std::to_string(room) + " to " + std::to_string(newHost));
    }
  }
  // Membership, hosting and maybe the description of the room have changed.
  RoomsChanged();
  StatusChanged();
}

// A new room goes to the end, so the numbers of existing rooms stay valid. At FMaxRooms nothing
// changes and the result is false.
bool TQZNetServer::AddNewRoom() {
  if (FRoomCount == FMaxRooms) return false;
  TQZRoomInfo room;
  room.HostHandle = NET_ADDRESS_EMPTY;
  room.GameInfo = std::make_unique<TMPGameInfo>();
  FRoomInfo.push_back(std::move(room));
  FRoomCount = CheckedAdd<int32_t>(FRoomCount, 1);
  RoomsChanged();
  return true;
}

// The lowest empty room is reused before one is added: with 0 and 2 occupied and 1 empty, the
// result is 1. It is -1 only when every room is occupied and the limit is reached.
int32_t TQZNetServer::GetFirstAvailableRoom() {
  for (int32_t i = 0; i < FRoomCount; ++i)
    if (FRoomInfo[static_cast<size_t>(i)].Members.empty()) return i;
  if (AddNewRoom()) return FRoomCount - 1;
  return -1;
}

int32_t TQZNetServer::GetRoomClientsCount(int32_t aRoom) const {
  if (aRoom == -1) return static_cast<int32_t>(FNoRoom.size());
  if (aRoom < 0 || aRoom >= FRoomCount) return 0;
  return static_cast<int32_t>(FRoomInfo[static_cast<size_t>(aRoom)].Members.size());
}

int32_t TQZNetServer::GetFirstRoomClient(int32_t aRoom) const {
  // front() on an empty list would be undefined, so callers make sure of a member first.
  QZ_ASSERT(GetRoomClientsCount(aRoom) > 0, "");
  const std::vector<TQZServerClient*>& members =
      aRoom == -1 ? FNoRoom : FRoomInfo[static_cast<size_t>(aRoom)].Members;
  return members.front()->FHandle;
}
