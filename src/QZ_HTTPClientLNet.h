// Adapter from the master-server link to the HTTP GET component: splits an address, starts
// the request, gathers the reply body and reports completion and errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "QZ_CommonEvents.h"

class THttpGet;

class TQZHTTPClientLNet {
 public:
  TQZHTTPClientLNet();
  ~TQZHTTPClientLNet();
  TQZHTTPClientLNet(const TQZHTTPClientLNet&) = delete;
  TQZHTTPClientLNet& operator=(const TQZHTTPClientLNet&) = delete;

  // Abandons any request in flight without a callback, then starts a GET of aURL. A port
  // outside 0..65535 raises ERangeError before anything is sent.
  void GetURL(const std::string& aURL);
  // One poll that never waits; every callback runs inside it.
  void UpdateStateIdle();

  TGetStrProc FOnError;
  TGetStrProc FOnGetCompleted;

 private:
  int32_t HTTPClientInput(THttpGet& aSocket, const char* aBuffer, int32_t aSize);
  void HTTPClientDoneInput(THttpGet& aSocket);
  void HTTPClientError(const std::string& Msg, THttpGet& aSocket);

  std::unique_ptr<THttpGet> FHTTPClient;
  std::string HTTPBuffer;  // the body received so far for the current request
};
