// The HTTP client the master-server link owns: forwards requests and polls to its adapter and
// passes results on through the owner's callbacks, which may be rewritten at any time.
#pragma once

#include <memory>
#include <string>

#include "QZ_CommonEvents.h"

class TQZHTTPClientLNet;

class TQZHTTPClient {
 public:
  TQZHTTPClient();
  ~TQZHTTPClient();
  TQZHTTPClient(const TQZHTTPClient&) = delete;
  TQZHTTPClient& operator=(const TQZHTTPClient&) = delete;

  void GetURL(const std::string& aURL);
  void UpdateStateIdle();
  void GetCompleted(const std::string& S);
  void Error(const std::string& S);

  TGetStrProc FOnError;
  TGetStrProc FOnReceive;

 private:
  std::unique_ptr<TQZHTTPClientLNet> FClient;
};
