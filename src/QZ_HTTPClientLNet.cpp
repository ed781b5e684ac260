#include "QZ_HTTPClientLNet.h"

#include <utility>

#include "Platform/Convert.h"
#include "Platform/Exceptions.h"
#include "Platform/HttpGet.h"
#include "URLUtils.h"

TQZHTTPClientLNet::TQZHTTPClientLNet() : FHTTPClient(std::make_unique<THttpGet>()) {
  FHTTPClient->OnInput = [this](THttpGet& aSocket, const char* aBuffer, int32_t aSize) {
    return HTTPClientInput(aSocket, aBuffer, aSize);
  };
  FHTTPClient->OnError = [this](const std::string& Msg, THttpGet& aSocket) {
    HTTPClientError(Msg, aSocket);
  };
  FHTTPClient->OnDoneInput = [this](THttpGet& aSocket) { HTTPClientDoneInput(aSocket); };
}

TQZHTTPClientLNet::~TQZHTTPClientLNet() = default;

void TQZHTTPClientLNet::GetURL(const std::string& aURL) {
  // 1. A request still in flight is abandoned; its partial reply is never delivered.
  FHTTPClient->Disconnect();
  // 2.
  HTTPBuffer.clear();
  // 3. The scheme, user and password are not used: everything goes as plain HTTP.
  std::string proto, user, pass, host, port, path;
  ParseURL(aURL, proto, user, pass, host, port, path);
  // 4. An address without a path, or whose path is only a query, asks for the server's root:
  // a request target must begin with "/", and an empty one would break the request line.
  FHTTPClient->Host = host;
  FHTTPClient->URI = path.empty() || path[0] != '/' ? "/" + path : path;
  // 5. Empty or not a number means 80; a number that is no port is a range error.
  int64_t portNumber = 80;
  if (!TryStrToInt64(port, portNumber)) portNumber = 80;
  const uint16_t checkedPort = RangeCheck<uint16_t>(portNumber);
  // 6.
  FHTTPClient->Port = checkedPort;
  FHTTPClient->SendRequest();
}

void TQZHTTPClientLNet::UpdateStateIdle() { FHTTPClient->CallAction(); }

int32_t TQZHTTPClientLNet::HTTPClientInput(THttpGet&, const char* aBuffer, int32_t aSize) {
  if (aSize > 0) HTTPBuffer.append(aBuffer, static_cast<size_t>(aSize));
  return aSize;
}

void TQZHTTPClientLNet::HTTPClientDoneInput(THttpGet& aSocket) {
  aSocket.Disconnect();
  // The body leaves the buffer before the callback runs, so a handler that starts the next
  // request at once neither sees its text cleared nor has its new buffer cleared after it.
  const std::string body = std::move(HTTPBuffer);
  HTTPBuffer.clear();
  if (FOnGetCompleted) FOnGetCompleted(body);
}

void TQZHTTPClientLNet::HTTPClientError(const std::string& Msg, THttpGet&) {
  if (FOnError) FOnError(Msg);
}
