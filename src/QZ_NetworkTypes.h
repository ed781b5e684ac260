// The words that game clients and the room server share.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// Special addresses: they stand in a packet header instead of a client handle.
constexpr int32_t NET_ADDRESS_EMPTY = 0;    // a room without host
constexpr int32_t NET_ADDRESS_OTHERS = -1;  // every client of the sender's room but the sender
constexpr int32_t NET_ADDRESS_ALL = -2;     // every client of the room; every connection when the server sends
constexpr int32_t NET_ADDRESS_HOST = -3;    // the host of the sender's room
constexpr int32_t NET_ADDRESS_SERVER = -4;  // the server itself, and the sender of its own packets

// Largest payload length accepted in a received header, and largest whole packet sent.
constexpr int16_t MAX_PACKET_SIZE = 10240;

enum class TQZPacketFormat : uint8_t { pfNoData = 0, pfNumber = 1, pfText = 2 };

enum class TQZMessageKind : uint8_t {
  mk_AskToJoin = 0,
  mk_AllowToJoin,
  mk_RefuseToJoin,
  mk_HostingRights,
  mk_IndexOnServer,
  mk_ClientLost,
  mk_ReassignHost,
  mk_GameVersion,
  mk_WelcomeMessage,
  mk_ServerName,
  mk_JoinRoom,
  mk_ConnectedToRoom,
  mk_SetGameInfo,
  mk_KickPlayer,
  mk_Kicked,
  mk_LangCode,
  mk_GetServerInfo,
  mk_ServerInfo,
  mk_Disconnect,
  mk_Ping,
  mk_Pong,
  mk_PingInfo,
  mk_PlayersList,
  mk_GameOptions,
  mk_StartingLocQuery,
  mk_SetTeam,
  mk_FlagColorQuery,
  mk_ResetMap,
  mk_MapSelect,
  mk_MapCRC,
  mk_SaveSelect,
  mk_SaveCRC,
  mk_ReadyToStart,
  mk_Start,
  mk_ReadyToPlay,
  mk_Play,
  mk_AskToReconnect,
  mk_RefuseReconnect,
  mk_ResyncFromTick,
  mk_ReconnectionAccepted,
  mk_ClientReconnected,
  mk_Commands,
  mk_Text,
};

constexpr int MESSAGE_KIND_COUNT = 43;
static_assert(static_cast<int>(TQZMessageKind::mk_Text) == MESSAGE_KIND_COUNT - 1);

inline constexpr std::array<TQZPacketFormat, MESSAGE_KIND_COUNT> NetPacketType = [] {
  using F = TQZPacketFormat;
  constexpr F N = F::pfNoData, I = F::pfNumber, T = F::pfText;
  return std::array<F, MESSAGE_KIND_COUNT>{
      T, N, T, N, I, I, I, T, T, T,  //  0..9
      I, I, T, I, T, T, N, T, N, N,  // 10..19
      N, T, T, T, I, I, I, N, T, I,  // 20..29
      T, I, N, T, N, N, T, T, I, N,  // 30..39
      I, T, T};                      // 40..42
}();

inline constexpr TQZPacketFormat PacketFormatOf(TQZMessageKind aKind) {
  return NetPacketType[static_cast<uint8_t>(aKind)];
}

enum class TMPGameState : uint8_t { mgs_None = 0, mgs_Lobby = 1, mgs_Loading = 2, mgs_Game = 3 };

inline const std::array<std::string, 4> GameStateText = {"None", "Lobby", "Loading", "Game"};
