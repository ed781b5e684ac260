// The room server's packet reader, relay and room bookkeeping driven through a fake transport
// by a script of several clients' connects, data chunks (well-formed packets, garbage and
// headers that lie, messages cut short), disconnects, failing sends, ping rounds and settings
// changes, with the clock starting anywhere. After every step: each registered client is in
// at most one room and has exactly one live connection, every room's host is a member or 0,
// the room count stays within the limit, no receive buffer holds more than an incomplete
// packet, and every packet handed to the transport is framed.
// needs: QZ_NetServer.cpp
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../tests/FakeTransport.h"
#include "../tests/Payload.h"
#include "FuzzCheck.h"
#include "QZ_NetServer.h"

namespace {

// The tests' fake transport, which also checks that every packet handed to it is framed.
class TFuzzTransport final : public FakeTransport {
 public:
  void SendData(int32_t aHandle, const void* aData, uint32_t aLength) override {
    // Whatever it builds or relays, the server hands over exactly one framed packet.
    FUZZ_CHECK(aLength >= 12 && aLength <= 12 + 10240);
    uint32_t len;
    std::memcpy(&len, static_cast<const uint8_t*>(aData) + 8, 4);
    FUZZ_CHECK(len == aLength - 12);
    FakeTransport::SendData(aHandle, aData, aLength);
  }
};

struct THarness {
  TFuzzTransport* Transport;
  std::unique_ptr<TQZNetServer> Server;
  uint16_t MaxRooms;
  uint32_t Clock = 0;
  std::vector<int32_t> Known;  // every handle ever connected, gone ones included

  int32_t PickHandle(FuzzedDataProvider& in) {
    if (Known.empty() || in.ConsumeIntegralInRange<int>(0, 15) == 0) return in.ConsumeIntegral<int32_t>();
    return Known[in.ConsumeIntegralInRange<size_t>(0, Known.size() - 1)];
  }

  void Deliver(int32_t aHandle, const std::vector<uint8_t>& aBytes, FuzzedDataProvider& in) {
    // The transport hands over at most 10240 bytes per receive event, cut anywhere.
    size_t at = 0;
    while (at < aBytes.size()) {
      size_t n = std::min<size_t>(aBytes.size() - at, in.ConsumeIntegralInRange<size_t>(1, 10240));
      Transport->FOnDataAvailable(aHandle, aBytes.data() + at, static_cast<uint32_t>(n));
      at += n;
      Check();
    }
  }

  std::vector<uint8_t> Packet(FuzzedDataProvider& in, int32_t aSender) {
    std::vector<uint8_t> b(12);
    int32_t sender = in.ConsumeIntegralInRange<int>(0, 9) ? aSender : PickHandle(in);
    int32_t recipient;
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0: recipient = NET_ADDRESS_SERVER; break;
      case 1: recipient = NET_ADDRESS_ALL; break;
      case 2: recipient = NET_ADDRESS_OTHERS; break;
      case 3: recipient = NET_ADDRESS_HOST; break;
      case 4: recipient = in.ConsumeIntegralInRange<int32_t>(-8, 20); break;
      default: recipient = PickHandle(in); break;
    }
    if (sender == aSender && in.ConsumeIntegralInRange<int>(0, 3) == 0) {
      // A message of the vocabulary, whole or cut short.
      const auto k = static_cast<TQZMessageKind>(in.ConsumeIntegralInRange<int>(0, MESSAGE_KIND_COUNT - 1));
      std::string payload = Payload(k, in.ConsumeIntegralInRange<int32_t>(-3, 20), in.ConsumeRandomLengthString(40));
      if (in.ConsumeBool()) payload.resize(in.ConsumeIntegralInRange<size_t>(0, payload.size()));
      const std::string pkt = Pkt(sender, recipient, payload);
      return std::vector<uint8_t>(pkt.begin(), pkt.end());
    }
    uint8_t kind = in.ConsumeIntegralInRange<int>(0, 3) ? in.ConsumeIntegralInRange<uint8_t>(0, 42) : in.ConsumeIntegral<uint8_t>();
    if (recipient == NET_ADDRESS_SERVER && in.ConsumeBool()) {
      static const uint8_t handled[] = {10, 12, 13, 16, 20};
      kind = handled[in.ConsumeIntegralInRange<int>(0, 4)];
    }
    b.push_back(kind);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {  // a number: a room or a handle
        int32_t v = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-3, 10) : PickHandle(in);
        uint8_t raw[4];
        std::memcpy(raw, &v, 4);
        b.insert(b.end(), raw, raw + 4);
        break;
      }
      case 1: {  // a text, maybe a game description, maybe with a lying length
        std::string t = in.ConsumeRandomLengthString(300);
        uint16_t l = in.ConsumeIntegralInRange<int>(0, 7) ? static_cast<uint16_t>(t.size()) : in.ConsumeIntegral<uint16_t>();
        b.push_back(static_cast<uint8_t>(l));
        b.push_back(static_cast<uint8_t>(l >> 8));
        b.insert(b.end(), t.begin(), t.end());
        break;
      }
      case 2: {  // a large relayed body
        size_t n = in.ConsumeIntegralInRange<size_t>(0, 10239);
        b.resize(b.size() + n, static_cast<uint8_t>(n));
        break;
      }
      default: break;
    }
    uint32_t len = static_cast<uint32_t>(b.size() - 12);
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) len = in.ConsumeIntegral<uint32_t>();
    std::memcpy(b.data(), &sender, 4);
    std::memcpy(b.data() + 4, &recipient, 4);
    std::memcpy(b.data() + 8, &len, 4);
    return b;
  }

  void Check() {
    const TQZNetServer& s = *Server;
    const auto& items = s.Clients().Items();
    FUZZ_CHECK(s.RoomCount() >= 1 && s.RoomCount() <= MaxRooms);
    for (const auto& c : items) {
      FUZZ_CHECK(c->Room() >= -1 && c->Room() < s.RoomCount());
      FUZZ_CHECK(c->BufferSize() < 12 + 10240);
      FUZZ_CHECK(Transport->Connected.count(c->Handle()));
      // Handles are unique: the index finds every record by its own handle.
      FUZZ_CHECK(s.Clients().GetByHandle(c->Handle()) == c.get());
    }
    // Every live connection has its record: none was lost, none outlived its connection.
    FUZZ_CHECK(items.size() == Transport->Connected.size());
    int32_t inRooms = 0;
    for (int32_t r = 0; r < s.RoomCount(); ++r) {
      const int32_t host = s.RoomHost(r);
      const int32_t members = s.GetRoomClientsCount(r);
      inRooms += members;
      if (members == 0) {
        FUZZ_CHECK(host == NET_ADDRESS_EMPTY);
      } else {
        const TQZServerClient* h = s.Clients().GetByHandle(host);
        FUZZ_CHECK(h != nullptr && h->Room() == r);
      }
    }
    FUZZ_CHECK(inRooms == s.GetPlayerCount());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto transport = std::make_unique<TFuzzTransport>();
  transport->Record = false;
  THarness h;
  h.Transport = transport.get();
  h.MaxRooms = in.ConsumeIntegralInRange<uint16_t>(1, 6);
  uint16_t kick = in.ConsumeIntegralInRange<uint16_t>(0, 3);
  h.Server = std::make_unique<TQZNetServer>(h.MaxRooms, kick, "", in.ConsumeBool() ? "Welcome" : "",
                                            std::move(transport));
  h.Clock = in.ConsumeIntegral<uint32_t>();
  h.Server->FGetTickCount = [&h] { return h.Clock; };
  h.Server->FOnStatusMessage = [](const std::string& s) { FUZZ_CHECK(s.rfind("Server: ", 0) == 0); };
  h.Server->StartListening("56789", "Fuzz");
  for (int steps = 0; steps < 400 && in.remaining_bytes() > 0; ++steps) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
      case 1: {
        if (h.Transport->Connected.size() < 24) h.Known.push_back(h.Transport->Connect());
        break;
      }
      case 2:
      case 3:
      case 4: {
        int32_t handle = h.PickHandle(in);
        if (!h.Transport->Connected.count(handle)) break;
        std::vector<uint8_t> bytes;
        for (int n = in.ConsumeIntegralInRange<int>(1, 4); n > 0; --n) {
          auto p = h.Packet(in, handle);
          bytes.insert(bytes.end(), p.begin(), p.end());
        }
        h.Deliver(handle, bytes, in);
        break;
      }
      case 5: {  // garbage, or bytes from a handle that has no connection
        int32_t handle = h.PickHandle(in);
        std::string junk = in.ConsumeRandomLengthString(64);
        std::vector<uint8_t> bytes(junk.begin(), junk.end());
        if (bytes.empty()) break;
        if (h.Transport->Connected.count(handle)) h.Deliver(handle, bytes, in);
        else h.Transport->FOnDataAvailable(handle, bytes.data(), static_cast<uint32_t>(bytes.size()));
        break;
      }
      case 6: {  // the peer went away; the transport may report it twice
        int32_t handle = h.PickHandle(in);
        h.Transport->Drop(handle);
        if (in.ConsumeBool()) h.Transport->FOnClientDisconnect(handle);
        break;
      }
      case 7: h.Transport->FailOnSend.insert(h.PickHandle(in)); break;
      case 8:
        h.Clock += in.ConsumeIntegralInRange<uint32_t>(0, 5000);
        h.Server->MeasurePings();
        break;
      case 9:
        h.Server->UpdateSettings(in.ConsumeIntegralInRange<uint16_t>(0, 3), "", in.ConsumeBool() ? "Hi" : "",
                                 in.ConsumeBool() ? "Fuzz" : "Renamed");
        break;
    }
    h.Check();
  }
  h.Server->StopListening();
  return 0;
}
