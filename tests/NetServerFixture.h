// A room server on a fake transport, with builders for client packets and a reader that
// turns what a client received into one short line per packet.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FakeTransport.h"
#include "Payload.h"
#include "Platform/Exceptions.h"
#include "QZ_CommonClasses.h"
#include "QZ_NetServer.h"

using K = TQZMessageKind;

inline std::string Msg(K aKind, int32_t aNumber = 0, const std::string& aText = "") {
  return Payload(aKind, aNumber, aText);
}
inline std::string TextMsg(K aKind, const std::string& aText) { return Msg(aKind, 0, aText); }

// Reads a received stream packet by packet: "ClientLost 16", "Kicked You were kicked...",
// "Ping", "PingInfo <n bytes>", relayed packets as "from 15 to -2: <payload length>".
// A stream that does not frame exactly ends in "BROKEN".
inline std::vector<std::string> Describe(const std::string& aStream) {
  static const char* const names[] = {
      "AskToJoin", "AllowToJoin", "RefuseToJoin", "HostingRights", "IndexOnServer", "ClientLost",
      "ReassignHost", "GameVersion", "WelcomeMessage", "ServerName", "JoinRoom", "ConnectedToRoom",
      "SetGameInfo", "KickPlayer", "Kicked", "LangCode", "GetServerInfo", "ServerInfo", "Disconnect",
      "Ping", "Pong", "PingInfo"};
  std::vector<std::string> out;
  size_t at = 0;
  while (at < aStream.size()) {
    if (aStream.size() - at < 12) return out.push_back("BROKEN"), out;
    int32_t sender, recipient;
    uint32_t length;
    std::memcpy(&sender, aStream.data() + at, 4);
    std::memcpy(&recipient, aStream.data() + at + 4, 4);
    std::memcpy(&length, aStream.data() + at + 8, 4);
    if (aStream.size() - at - 12 < length) return out.push_back("BROKEN"), out;
    const std::string payload = aStream.substr(at + 12, length);
    at += 12 + length;
    if (sender != NET_ADDRESS_SERVER) {
      out.push_back("from " + std::to_string(sender) + " to " + std::to_string(recipient) + ": " +
                    std::to_string(length));
      continue;
    }
    const auto kind = static_cast<uint8_t>(payload.empty() ? 255 : payload[0]);
    std::string line = kind < std::size(names) ? names[kind] : "kind " + std::to_string(kind);
    TQZMemoryStream m;
    m.WriteAsText(payload);
    m.SetPosition(1);
    if (kind < MESSAGE_KIND_COUNT) {
      switch (PacketFormatOf(static_cast<K>(kind))) {
        case TQZPacketFormat::pfNoData: break;
        case TQZPacketFormat::pfNumber: {
          int32_t n = 0;
          m.Read(n);
          line += " " + std::to_string(n);
          break;
        }
        case TQZPacketFormat::pfText: {
          std::string t;
          m.Read(t);
          const bool binary = kind == static_cast<uint8_t>(K::mk_PingInfo) || kind == static_cast<uint8_t>(K::mk_ServerInfo);
          line += binary ? " <" + std::to_string(t.size()) + " bytes>" : " " + t;
          break;
        }
      }
    }
    out.push_back(line);
  }
  return out;
}

using Lines = std::vector<std::string>;

class NetServerTest : public ::testing::Test {
 protected:
  FakeTransport* Net = nullptr;
  std::unique_ptr<TQZNetServer> Server;
  Lines Status;
  uint32_t Clock = 1000;

  void Make(uint16_t aMaxRooms = 4, uint16_t aKickTimeout = 30, const std::string& aStatusFile = "",
            const std::string& aWelcome = "") {
    auto net = std::make_unique<FakeTransport>();
    Net = net.get();
    Server = std::make_unique<TQZNetServer>(aMaxRooms, aKickTimeout, aStatusFile, aWelcome, std::move(net));
    Server->FOnStatusMessage = [this](const std::string& S) { Status.push_back(S); };
    Server->FGetTickCount = [this] { return Clock; };
    Server->StartListening("56789", "Test Server");
    Status.clear();
  }
  void SetUp() override { Make(); }

  // A connection whose greeting has been read.
  int32_t Connect() {
    const int32_t h = Net->Connect();
    Net->Take(h);
    return h;
  }
  void Send(int32_t aHandle, int32_t aRecipient, const std::string& aPayload) {
    Net->Receive(aHandle, Pkt(aHandle, aRecipient, aPayload));
  }
  void ToServer(int32_t aHandle, const std::string& aPayload) { Send(aHandle, NET_ADDRESS_SERVER, aPayload); }
  void Join(int32_t aHandle, int32_t aRoom) { ToServer(aHandle, Msg(K::mk_JoinRoom, aRoom)); }
  // A description of aHandle's room that makes the server information pass the packet limit.
  void DescribeOverTheLimit(int32_t aHandle) {
    TMPGameInfo g;
    g.Map = std::string(10200, 'm');
    ToServer(aHandle, TextMsg(K::mk_SetGameInfo, g.GetAsText()));
  }
  // Forget everything sent and reported so far.
  void Clear() {
    Net->Sent.clear();
    Status.clear();
  }
  Lines Got(int32_t aHandle) { return Describe(Net->Take(aHandle)); }
  // What a handle received, with the ping traffic of join rounds left out.
  Lines GotBesidesPings(int32_t aHandle) {
    Lines all = Got(aHandle), out;
    for (auto& l : all)
      if (l != "Ping" && l.rfind("PingInfo", 0) != 0) out.push_back(l);
    return out;
  }
};
