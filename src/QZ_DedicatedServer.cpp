/*
 * Runs a game server by joining two owned parts, the room server and the master-server link, which
 * the constructor creates and Destroy frees. Start opens the port, and from then on UpdateState
 * has to be called repeatedly, since it polls both parts and checks the two timers. Status texts
 * of the room server and errors of the link meet in StatusMessage, which hands them to FOnMessage.
 * After Destroy both pointers are null, so Start, UpdateState, UpdateSettings, Stop and
 * GetServerInfo must no longer be called.
 */
#include "QZ_DedicatedServer.h"

#include <cstdlib>

#include "Platform/Exceptions.h"
#include "QZ_MasterServer.h"
#include "QZ_NetServer.h"
#include "QZ_Utils.h"

namespace {
// In seconds: 60 becomes 180, while 300 stays 300.
uint16_t AtLeastMinimum(uint16_t aAnnounceInterval) {
  return aAnnounceInterval >= MINIMUM_ANNOUNCE_INTERVAL ? aAnnounceInterval : MINIMUM_ANNOUNCE_INTERVAL;
}

// A clock that jumps back, or wraps after 49.7 days, counts as elapsed as soon as the
// distance in either direction reaches the interval.
bool Elapsed(uint32_t aNow, uint32_t aSince, int64_t aInterval) {
  // Widening keeps the true distance: from 4294967000 to 200 it is 4294966800, whereas unsigned
  // 32-bit subtraction would give 496.
  return std::llabs(static_cast<int64_t>(aNow) - static_cast<int64_t>(aSince)) >= aInterval;
}
}  // namespace

TQZDedicatedServer::TQZDedicatedServer(uint16_t aMaxRooms, uint16_t aKickTimeout, uint16_t aPingInterval,
                                       uint16_t aAnnounceInterval, const std::string& aMasterServerAddress,
                                       const std::string& aHTMLStatusFile, const std::string& aWelcomeMessage,
                                       std::unique_ptr<TQZNetTransport> aTransport)
    : FGetTickCount(FakeGetTickCount) {
  FNetServer = std::make_unique<TQZNetServer>(aMaxRooms, aKickTimeout, aHTMLStatusFile, aWelcomeMessage,
                                              std::move(aTransport));
  FMasterServer = std::make_unique<TQZMasterServer>(aMasterServerAddress);
  FMasterServer->FOnError = [this](const std::string& S) { MasterServerError(S); };
  FAnnounceInterval = AtLeastMinimum(aAnnounceInterval);
  FPingInterval = aPingInterval;
  // Zero makes the first ping round due as soon as the clock reading itself has reached the
  // interval.
  FLastPing = 0;
  FLastAnnounce = 0;
}

TQZDedicatedServer::~TQZDedicatedServer() {
  try {
    Destroy();
  } catch (const Exception&) {
  }
}

void TQZDedicatedServer::Destroy() {
  if (FDestroyed) return;
  // Set before the report, so that a throwing FOnMessage cannot lead the destructor into a second
  // run.
  FDestroyed = true;
  FNetServer.reset();
  FMasterServer.reset();
  StatusMessage("Server destroyed");
}

void TQZDedicatedServer::Start(const std::string& aServerName, const std::string& aPort, bool aPublishServer) {
  FPort = aPort;
  FServerName = aServerName;
  FPublishServer = aPublishServer;
  // Bound before listening starts, so a text reported during StartListening already reaches
  // FOnMessage.
  FNetServer->FOnStatusMessage = [this](const std::string& S) { StatusMessage(S); };
  FNetServer->StartListening(FPort, aServerName);
}

void TQZDedicatedServer::UpdateState() {
  FNetServer->UpdateStateIdle();
  FMasterServer->UpdateStateIdle();
  if (!FNetServer->Listening()) return;

  const uint32_t now = FGetTickCount();
  if (Elapsed(now, FLastPing, FPingInterval)) {
    FNetServer->MeasurePings();
    FLastPing = now;
  }
  if (FPublishServer && Elapsed(now, FLastAnnounce, int64_t{FAnnounceInterval} * 1000)) {
    // The ttl exceeds the interval by 20 seconds, so 180 is sent as 200 and leaves room for a
    // slightly late next announcement.
    FMasterServer->AnnounceServer(FServerName, FPort, FNetServer->GetPlayerCount(), int32_t{FAnnounceInterval} + 20);
    FLastAnnounce = now;
  }
}

void TQZDedicatedServer::UpdateSettings(const std::string& aServerName, bool aPublishServer, uint16_t aKickTimeout,
                                        uint16_t aPingInterval, uint16_t aAnnounceInterval,
                                        const std::string& aMasterServerAddress, const std::string& aHTMLStatusFile,
                                        const std::string& aWelcomeMessage) {
  FAnnounceInterval = AtLeastMinimum(aAnnounceInterval);
  FPingInterval = aPingInterval;
  // The link reads this field whenever it builds a URL, so the new address holds from the next
  // request on.
  FMasterServer->FMasterServerAddress = aMasterServerAddress;
  FServerName = aServerName;
  FPublishServer = aPublishServer;
  FNetServer->UpdateSettings(aKickTimeout, aHTMLStatusFile, aWelcomeMessage, aServerName);
  // The next pass announces at once, with the new values; the ping rhythm goes on.
  FLastAnnounce = 0;
}

void TQZDedicatedServer::Stop() {
  // Only the room server is stopped; nothing is sent to the master server.
  FNetServer->StopListening();
  FNetServer->ClearClients();
  StatusMessage("Stopped listening");
}

void TQZDedicatedServer::GetServerInfo(std::vector<TMPGameInfo*>* aList) const { FNetServer->GetServerInfo(aList); }

void TQZDedicatedServer::StatusMessage(const std::string& aData) {
  if (FOnMessage) FOnMessage(aData);
}

void TQZDedicatedServer::MasterServerError(const std::string& aData) {
  StatusMessage("HTTP Master Server: " + aData);
}
