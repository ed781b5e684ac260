/*
 * Relays between an owner and one adapter: requests and polls go down, replies and errors come
 * back up.
 */
#include "QZ_HTTPClient.h"

#include "QZ_HTTPClientLNet.h"

TQZHTTPClient::TQZHTTPClient() : FClient(std::make_unique<TQZHTTPClientLNet>()) {
  // Bound once for good; the owner's handler is looked up at delivery, so whichever is set then
  // gets the result.
  FClient->FOnGetCompleted = [this](const std::string& S) { GetCompleted(S); };
  FClient->FOnError = [this](const std::string& S) { Error(S); };
}

TQZHTTPClient::~TQZHTTPClient() = default;

void TQZHTTPClient::GetURL(const std::string& aURL) { FClient->GetURL(aURL); }

void TQZHTTPClient::UpdateStateIdle() { FClient->UpdateStateIdle(); }

void TQZHTTPClient::GetCompleted(const std::string& S) {
  if (FOnReceive) FOnReceive(S);
}

void TQZHTTPClient::Error(const std::string& S) {
  if (FOnError) FOnError(S);
}
