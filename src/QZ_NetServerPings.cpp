// Pings, time-outs and server information.
#include "Platform/Exceptions.h"
#include "QZ_NetServer.h"

namespace {
// Elapsed milliseconds between two clock readings: the signed difference of the unsigned
// readings, so that a clock that went back gives a negative time rather than a huge one.
int64_t Elapsed(uint32_t aNow, uint32_t aStarted) { return int64_t{aNow} - int64_t{aStarted}; }
}  // namespace

void TQZNetServer::MeasurePings() {
  const uint32_t now = FGetTickCount();
  // Any round serves a join that is waiting for one.
  if (FJoinRound.Waiting()) FJoinRound.Done(now);

  TQZMemoryStream list;
  list.Write(FClientList->Count());
  for (const auto& client : FClientList->Items()) {
    list.Write(client->FHandle);
    list.Write(client->FPing);
  }
  SendMessage(NET_ADDRESS_ALL, TQZMessageKind::mk_PingInfo, 0, list.ReadAsText(), true);

  const int64_t limit = int64_t{FKickTimeout} * 1000;
  WalkBackward(FClientList->Items(), [&](TQZServerClient& client) {
    const int32_t handle = client.FHandle;
    if (client.FPingStarted == 0) {
      client.FPingStarted = now;
      SendMessage(handle, TQZMessageKind::mk_Ping, 0, "");
    } else if (Elapsed(now, client.FPingStarted) > limit) {
      Status("Client timed out " + std::to_string(handle));
      SendMessage(handle, TQZMessageKind::mk_Kicked, 0, "Disconnected by the server: Timeout detected");
      FServer->Kick(handle);
    }
    return true;
  });
}

void TQZNetServer::JoinRound() {
  // Every join's round tells every connection the whole ping list: a crowd or a loop of joins
  // would otherwise cost a round per join, for every connection.
  const uint32_t now = FGetTickCount();
  if (!FJoinRound.Ask(now)) return;
  FJoinRound.Done(now);
  MeasurePings();
}

void TQZNetServer::PongReceived(TQZServerClient& aClient) {
  if (aClient.FPingStarted == 0) return;
  const int64_t elapsed = Elapsed(FGetTickCount(), aClient.FPingStarted);
  // A clock that went back since the ping leaves no usable round trip; it counts as 0.
  aClient.FPing = static_cast<uint16_t>(std::clamp<int64_t>(elapsed, 0, 65535));
  aClient.FPingStarted = 0;
}

void TQZNetServer::SaveServerInfo(TQZMemoryStream& M) const {
  int32_t occupied = 0;
  for (int32_t i = 0; i < FRoomCount; ++i)
    if (GetRoomClientsCount(i) > 0) ++occupied;
  const bool offered = FMaxRooms > occupied;
  M.Write(offered ? occupied + 1 : occupied);

  int32_t offeredRoom = -1;
  for (int32_t i = 0; i < FRoomCount; ++i) {
    if (GetRoomClientsCount(i) > 0) {
      M.Write(i);
      M.Write(FRoomInfo[static_cast<size_t>(i)].GameInfo->GetAsText());
    } else if (offeredRoom == -1) {
      offeredRoom = i;
    }
  }
  if (offered) {
    M.Write(offeredRoom == -1 ? FRoomCount : offeredRoom);
    M.Write(FEmptyGameInfo->GetAsText());
  }
}

const std::string& TQZNetServer::ServerInfoText() {
  // A flood of queries must not rebuild every room's description for each one.
  if (!FServerInfoValid) {
    TQZMemoryStream M;
    SaveServerInfo(M);
    FServerInfo = M.ReadAsText();
    FServerInfoValid = true;
  }
  return FServerInfo;
}

void TQZNetServer::GetServerInfo(std::vector<TMPGameInfo*>* aList) const {
  QZ_ASSERT(aList != nullptr, "");
  for (int32_t i = 0; i < FRoomCount; ++i)
    if (GetRoomClientsCount(i) > 0) aList->push_back(FRoomInfo[static_cast<size_t>(i)].GameInfo.get());
}
