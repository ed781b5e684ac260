// An HTTP GET client component over libcurl's multi interface: one request at a time, polled
// from the main loop without ever waiting, with host names resolved in the background. Every
// event runs inside CallAction, outside libcurl's own callbacks, so a handler may start or
// drop a request. A reply it cannot accept (not HTTP/1.x, a transfer coding other than
// chunked, a broken chunked body) ends the request without any event.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

// A reply body longer than this ends the request with an error and no completion, so that a
// broken or hostile server cannot exhaust the memory of the process.
inline constexpr int64_t HTTP_MAX_BODY_SIZE = 1024 * 1024;

class THttpGet;

// Body bytes, headers removed and chunked coding undone; returns how many were taken.
using THttpInputEvent = std::function<int32_t(THttpGet& aSocket, const char* aBuffer, int32_t aSize)>;
using THttpSocketEvent = std::function<void(THttpGet& aSocket)>;
using THttpErrorEvent = std::function<void(const std::string& aMsg, THttpGet& aSocket)>;

class THttpGet {
 public:
  THttpGet();
  ~THttpGet();
  THttpGet(const THttpGet&) = delete;
  THttpGet& operator=(const THttpGet&) = delete;

  // The server (a name or an address text), its port and the request target, which is sent
  // unchanged; read by SendRequest.
  std::string Host;
  uint16_t Port = 80;
  std::string URI;

  THttpInputEvent OnInput;
  THttpSocketEvent OnDoneInput;
  THttpErrorEvent OnError;

  // Starts "GET URI HTTP/1.1" with a Host header and nothing else on a new connection,
  // dropping any request in flight. An error met while starting reaches OnError at once.
  void SendRequest();
  // Closes the connection at once; a request in flight is dropped without any event.
  void Disconnect();
  // One poll that never waits: resolving, connecting, sending, receiving and the events. A
  // failure met while libcurl called back (an allocation that fails) drops the request and is
  // raised from here.
  void CallAction();
  bool Active() const { return FEasy != nullptr; }

 private:
  static size_t WriteBody(char* aData, size_t aSize, size_t aCount, void* aSelf);
  static size_t ReadHeader(char* aData, size_t aSize, size_t aCount, void* aSelf);
  void Finish(int aResult);

  void* FMulti = nullptr;  // CURLM*
  void* FEasy = nullptr;   // CURL* of the request in flight
  struct curl_slist* FHeaders = nullptr;
  std::string FTarget;
  char FErrorBuffer[256] = {};  // curl's detailed text of the last failure
  std::string FPending;     // body bytes received in this poll, not yet handed on
  std::string FDelivering;  // the bytes being handed on; both keep their capacity
  int64_t FBodySize = 0;
  bool FBodyTooLong = false;
  std::exception_ptr FFailure;  // raised inside a libcurl callback, raised again by CallAction
  bool FRejected = false;  // the reply names a transfer coding this component does not undo
  uint64_t FGeneration = 0;  // changes whenever the request in flight is dropped or replaced
};
