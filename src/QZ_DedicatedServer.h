// The running server as one object: it owns the room server and the master-server link,
// drives both on every pass of the main loop, runs the ping and announce timers and passes
// every status text on to one callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QZ_CommonEvents.h"
#include "QZ_NetServerLNet.h"

class TQZNetServer;
class TQZMasterServer;
class TMPGameInfo;

// Seconds; the announce interval never goes below it.
inline constexpr uint8_t MINIMUM_ANNOUNCE_INTERVAL = 180;

class TQZDedicatedServer {
 public:
  // aTransport replaces the room server's TCP transport (tests use a fake); empty means TCP.
  TQZDedicatedServer(uint16_t aMaxRooms, uint16_t aKickTimeout, uint16_t aPingInterval,
                     uint16_t aAnnounceInterval, const std::string& aMasterServerAddress,
                     const std::string& aHTMLStatusFile, const std::string& aWelcomeMessage,
                     std::unique_ptr<TQZNetTransport> aTransport = nullptr);
  // Runs Destroy when the owner has not; a failure of its status text is dropped there,
  // since a destructor cannot pass it on.
  ~TQZDedicatedServer();
  TQZDedicatedServer(const TQZDedicatedServer&) = delete;
  TQZDedicatedServer& operator=(const TQZDedicatedServer&) = delete;

  // Frees the room server (closing every connection without status texts) and the
  // master-server link, then reports "Server destroyed". A failure of that report reaches the
  // caller; the object is then inert and its destructor reports nothing more.
  void Destroy();

  // Starts the room server listening on aPort; a port that cannot be used raises.
  void Start(const std::string& aServerName, const std::string& aPort, bool aPublishServer);
  // One pass: both polls, then, while listening, the ping round and the announcement when
  // their intervals have elapsed.
  void UpdateState();
  void UpdateSettings(const std::string& aServerName, bool aPublishServer, uint16_t aKickTimeout,
                      uint16_t aPingInterval, uint16_t aAnnounceInterval,
                      const std::string& aMasterServerAddress, const std::string& aHTMLStatusFile,
                      const std::string& aWelcomeMessage);
  void Stop();
  // Appends the room server's own descriptions of the occupied rooms.
  void GetServerInfo(std::vector<TMPGameInfo*>* aList) const;

  void StatusMessage(const std::string& aData);
  void MasterServerError(const std::string& aData);

  uint16_t AnnounceInterval() const { return FAnnounceInterval; }
  uint16_t PingInterval() const { return FPingInterval; }
  TQZNetServer& NetServer() const { return *FNetServer; }
  TQZMasterServer& MasterServer() const { return *FMasterServer; }

  TStringEvent FOnMessage;
  // The millisecond clock of both timers; replaceable so that tests can set the time.
  std::function<uint32_t()> FGetTickCount;

 private:
  uint32_t FLastPing = 0;
  uint32_t FLastAnnounce = 0;
  std::unique_ptr<TQZNetServer> FNetServer;
  std::unique_ptr<TQZMasterServer> FMasterServer;
  bool FPublishServer = false;
  uint16_t FAnnounceInterval = 0;
  uint16_t FPingInterval = 0;
  std::string FPort;
  std::string FServerName;
  bool FDestroyed = false;
};
