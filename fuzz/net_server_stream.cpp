// The room server driven by arbitrary client traffic through the fake transport of the tests:
// connects, drops, data chunks cut anywhere (well-formed packets and raw bytes mixed), sends
// that fail inside the server's own loops, ping rounds with the clock moving. Whatever comes,
// nothing crashes, nothing is read outside its buffer, and rooms stay consistent.
// needs: QZ_NetServer.cpp
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../tests/FakeTransport.h"
#include "../tests/Payload.h"
#include "Platform/Exceptions.h"
#include "QZ_NetServer.h"

#define CHECK(c)                                                              \
  do {                                                                        \
    if (!(c)) {                                                               \
      fprintf(stderr, "check failed: %s (%s:%d)\n", #c, __FILE__, __LINE__); \
      abort();                                                                \
    }                                                                         \
  } while (0)

namespace {
// Every room has a host exactly when it has clients, and the host is one of them.
void CheckRooms(const TQZNetServer& aServer) {
  int32_t inRooms = 0;
  for (int32_t r = 0; r < aServer.RoomCount(); ++r) {
    const int32_t count = aServer.GetRoomClientsCount(r);
    inRooms += count;
    const int32_t host = aServer.RoomHost(r);
    if (count == 0) {
      CHECK(host == NET_ADDRESS_EMPTY);
    } else {
      const TQZServerClient* c = aServer.Clients().GetByHandle(host);
      CHECK(c != nullptr && c->Room() == r);
    }
  }
  CHECK(inRooms == aServer.GetPlayerCount());
  CHECK(inRooms + aServer.GetRoomClientsCount(-1) == aServer.Clients().Count());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  FuzzedDataProvider in(aData, aSize);
  auto owned = std::make_unique<FakeTransport>();
  FakeTransport& net = *owned;
  net.Record = false;
  const uint16_t maxRooms = in.ConsumeIntegralInRange<uint16_t>(1, 4);
  TQZNetServer server(maxRooms, in.ConsumeIntegralInRange<uint16_t>(0, 3), "", "", std::move(owned));
  uint32_t clock = in.ConsumeIntegral<uint32_t>();
  server.FGetTickCount = [&] { return clock; };
  server.StartListening("1", "F");
  std::vector<int32_t> handles;
  auto pick = [&]() -> int32_t {
    if (handles.empty()) return FIRST_TAG;
    return handles[in.ConsumeIntegralInRange<size_t>(0, handles.size() - 1)];
  };

  for (int step = 0; step < 200 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0:
        if (handles.size() < 12) handles.push_back(net.Connect());
        break;
      case 1:
        net.Drop(pick());
        break;
      case 2: {  // raw bytes, cut anywhere
        const int32_t h = pick();
        net.Receive(h, in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 64)));
        break;
      }
      case 3: {  // a well-formed packet to a likely recipient, split in two chunks
        const int32_t h = pick();
        const int32_t recipients[] = {NET_ADDRESS_SERVER, NET_ADDRESS_ALL, NET_ADDRESS_OTHERS, NET_ADDRESS_HOST, pick()};
        const int32_t to = recipients[in.ConsumeIntegralInRange<int>(0, 4)];
        const auto kind = static_cast<TQZMessageKind>(in.ConsumeIntegralInRange<int>(0, MESSAGE_KIND_COUNT - 1));
        std::string payload = Payload(kind, in.ConsumeIntegralInRange<int32_t>(-3, 20), in.ConsumeRandomLengthString(40));
        if (in.ConsumeBool()) payload.resize(in.ConsumeIntegralInRange<size_t>(0, payload.size()));
        const std::string pkt = Pkt(h, to, payload);
        const size_t cut = in.ConsumeIntegralInRange<size_t>(0, pkt.size());
        net.Receive(h, pkt.substr(0, cut));
        net.Receive(h, pkt.substr(cut));
        break;
      }
      case 4:
        net.FailOnSend.insert(pick());
        break;
      case 5:
        clock += in.ConsumeIntegralInRange<uint32_t>(0, 5000);
        server.MeasurePings();
        break;
      case 6:
        server.UpdateSettings(in.ConsumeIntegralInRange<uint16_t>(0, 3), "", "", in.ConsumeRandomLengthString(8));
        break;
    }
    CheckRooms(server);
  }
  return 0;
}
