/*
 * Talks to the master server through GET requests whose parameters are packed into the URL.
 * Announcements of this server and server-list queries share one HTTP client, while news and map
 * reports have their own, because starting a request abandons the one in flight on the same
 * client. Replies come back during UpdateStateIdle and go on to FOnServerList or FOnAnnouncements,
 * if assigned.
 */
#include "QZ_MasterServer.h"

#include "QZ_Defaults.h"
#include "QZ_HTTPClient.h"
#include "URLUtils.h"

namespace {
// Both revisions close every request; encoding leaves them unchanged.
std::string Revisions() {
  // Gives "rev=r3392&coderev=r3728".
  return "rev=" + URLEncode(NET_PROTOCOL_REVISON) + "&coderev=" + URLEncode(GAME_REVISION);
}
}  // namespace

TQZMasterServer::TQZMasterServer(const std::string& aMasterServerAddress)
    : FHTTPClient(std::make_unique<TQZHTTPClient>()),
      FHTTPAnnouncementsClient(std::make_unique<TQZHTTPClient>()),
      FHTTPMapsClient(std::make_unique<TQZHTTPClient>()) {
  FHTTPClient->FOnReceive = nullptr;
  // The other two clients get no error handler here, so their failures are dropped silently.
  FHTTPClient->FOnError = [this](const std::string& S) { Error(S); };
  FMasterServerAddress = aMasterServerAddress;
}

TQZMasterServer::~TQZMasterServer() {
  FHTTPClient.reset();
  FHTTPAnnouncementsClient.reset();
  FHTTPMapsClient.reset();
}

void TQZMasterServer::AnnounceServer(const std::string& aName, const std::string& aPort,
                                     int32_t aPlayerCount, int32_t aTTL) {
  // An earlier QueryServer leaves its handler on this shared client; without the reset, the reply
  // to the announcement would be delivered as a server list.
  FHTTPClient->FOnReceive = nullptr;
  // The script name is appended directly, so the address must bring its own trailing slash.
  FHTTPClient->GetURL(FMasterServerAddress + "serveradd.php?name=" + URLEncode(aName) +
                      "&port=" + URLEncode(aPort) +
                      "&playercount=" + URLEncode(std::to_string(aPlayerCount)) +
                      "&ttl=" + URLEncode(std::to_string(aTTL)) + "&" + Revisions());
}

void TQZMasterServer::QueryServer() {
  // Set again for each query, since AnnounceServer clears it; a query also cuts off an
  // announcement still in flight.
  FHTTPClient->FOnReceive = [this](const std::string& S) { Receive(S); };
  FHTTPClient->GetURL(FMasterServerAddress + "serverquery.php?" + Revisions());
}

void TQZMasterServer::FetchAnnouncements(const std::string& aLang) {
  FHTTPAnnouncementsClient->FOnReceive = [this](const std::string& S) {
    ReceiveAnnouncements(S);
  };
  FHTTPAnnouncementsClient->GetURL(FMasterServerAddress + "announcements.php?lang=" +
                                   URLEncode(aLang) + "&" + Revisions());
}

void TQZMasterServer::SendMapInfo(const std::string& aMapName, int32_t aPlayerCount) {
  // The reply to a map report is not used.
  FHTTPMapsClient->FOnReceive = nullptr;
  FHTTPMapsClient->GetURL(FMasterServerAddress + "maps.php?map=" + URLEncode(aMapName) +
                          "&playercount=" + URLEncode(std::to_string(aPlayerCount)) +
                          "&" + Revisions());
}

void TQZMasterServer::UpdateStateIdle() {
  // Callbacks run inside these polls, so a handler may start a new request before the remaining
  // clients have been polled.
  FHTTPClient->UpdateStateIdle();
  FHTTPAnnouncementsClient->UpdateStateIdle();
  FHTTPMapsClient->UpdateStateIdle();
}

void TQZMasterServer::Error(const std::string& S) {
  if (FOnError) FOnError(S);
}

void TQZMasterServer::Receive(const std::string& S) {
  if (FOnServerList) FOnServerList(S);
}

void TQZMasterServer::ReceiveAnnouncements(const std::string& S) {
  if (FOnAnnouncements) FOnAnnouncements(S);
}
