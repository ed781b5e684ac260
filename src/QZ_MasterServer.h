// The link to the master server, the web service that lists running game servers. Every
// request is fire-and-forget: a GET of the base address followed by a script and its query.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "QZ_CommonEvents.h"

class TQZHTTPClient;

class TQZMasterServer {
 public:
  explicit TQZMasterServer(const std::string& aMasterServerAddress);
  ~TQZMasterServer();
  TQZMasterServer(const TQZMasterServer&) = delete;
  TQZMasterServer& operator=(const TQZMasterServer&) = delete;

  void AnnounceServer(const std::string& aName, const std::string& aPort, int32_t aPlayerCount,
                      int32_t aTTL);
  void QueryServer();
  void FetchAnnouncements(const std::string& aLang);
  void SendMapInfo(const std::string& aMapName, int32_t aPlayerCount);
  // Polls the three HTTP clients once each, never waiting; every callback runs inside it.
  void UpdateStateIdle();

  void Error(const std::string& S);
  void Receive(const std::string& S);
  void ReceiveAnnouncements(const std::string& S);

  // The base address, ending in "/": script names are appended to it as they stand. The next
  // request reads it; a request in flight keeps the address it was sent to.
  std::string FMasterServerAddress;
  TGetStrProc FOnError;  // errors of the announcement and server-list client only
  TGetStrProc FOnServerList;
  TGetStrProc FOnAnnouncements;

 private:
  std::unique_ptr<TQZHTTPClient> FHTTPClient;  // the announcement and the server-list query
  std::unique_ptr<TQZHTTPClient> FHTTPAnnouncementsClient;
  std::unique_ptr<TQZHTTPClient> FHTTPMapsClient;
};
