#include "QZ_NetServerLNet.h"

#include "Platform/Convert.h"
#include "Platform/Exceptions.h"
#include "Platform/TcpServer.h"

TQZNetServerLNet::TQZNetServerLNet() : FOutputTotalLimit(TCP_OUTPUT_TOTAL_LIMIT), FReceiveBlock(BufferSize + 1) {}

TQZNetServerLNet::~TQZNetServerLNet() = default;

void TQZNetServerLNet::StartListening(const std::string& aPort) {
  FSocketServer.reset();
  FSocketServer = std::make_unique<TTcpServer>();
  FSocketServer->OnError = [this](const std::string& aMsg, TTcpSocket* aSocket) { Error(aMsg, aSocket); };
  FSocketServer->OnAccept = [this](TTcpSocket& aSocket) { ClientConnect(aSocket); };
  FSocketServer->OnDisconnect = [this](TTcpSocket& aSocket) { ClientDisconnect(aSocket); };
  FSocketServer->OnReceive = [this](TTcpSocket& aSocket) { ReceiveData(aSocket); };
  FSocketServer->Timeout = 1;
  // Without it a restarted server could not bind while connections of the previous one linger
  // in TIME_WAIT; on Linux it still refuses a port that another socket listens on.
  FSocketServer->ReuseAddress = true;
  FSocketServer->OutputTotalLimit = FOutputTotalLimit;
  const uint16_t port = RangeCheck<uint16_t>(StrToInt(aPort));
  if (!FSocketServer->Listen(port, "0.0.0.0")) throw Exception("Server failed to start");
}

void TQZNetServerLNet::StopListening() {
  if (FSocketServer) FSocketServer->Disconnect();
  FSocketServer.reset();
  FLastTag = FIRST_TAG - 1;
}

void TQZNetServerLNet::ClientConnect(TTcpSocket& aSocket) {
  // After the wrap a long-lived connection may still carry a low handle: skip the handles in use
  // so that no two connections ever share one.
  do {
    if (FLastTag == GetMaxHandle()) FLastTag = FIRST_TAG - 1;
    ++FLastTag;
  } while (FSocketServer->Find(FLastTag));
  FSocketServer->SetUserData(aSocket, FLastTag);
  FOnClientConnect(FLastTag);
}

void TQZNetServerLNet::ClientDisconnect(TTcpSocket& aSocket) { FOnClientDisconnect(aSocket.UserData()); }

void TQZNetServerLNet::ReceiveData(TTcpSocket& aSocket) {
  const int count = aSocket.Get(FReceiveBlock.data(), BufferSize);
  if (count > 0) FOnDataAvailable(aSocket.UserData(), FReceiveBlock.data(), static_cast<uint32_t>(count));
}

void TQZNetServerLNet::Error(const std::string& aMsg, TTcpSocket* aSocket) {
  FOnError("LNet: " + aMsg);
  if (aSocket && !aSocket->Connected()) FOnClientDisconnect(aSocket->UserData());
}

void TQZNetServerLNet::SendData(int32_t aHandle, const void* aData, uint32_t aLength) {
  TTcpSocket* socket = FSocketServer ? FSocketServer->Find(aHandle) : nullptr;
  if (!socket) return;
  if (!socket->Send(aData, aLength)) {
    DropUnread(*socket);
    return;
  }
  // The bytes are queued whole, so whichever connection goes, no stream loses its framing; the
  // sending connection itself goes when it has the largest backlog. The disconnect handling of
  // a dropped connection sends to the others: those sends leave the choosing to this loop, so
  // the drops do not nest, and each turn drops one connection until the total is within bound.
  if (FDroppingLargest || FSocketServer->OutputBeyondNormal() <= FSocketServer->OutputTotalLimit) return;
  FDroppingLargest = true;
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } reset{FDroppingLargest};
  while (FSocketServer) {
    TTcpSocket* largest = FSocketServer->OverOutputTotal();
    if (!largest) break;
    DropUnread(*largest);
  }
}

void TQZNetServerLNet::DropUnread(TTcpSocket& aSocket) {
  // The client has not read its stream for a long time: dropping bytes would break its framing,
  // so the connection ends instead.
  const int32_t handle = aSocket.UserData();
  FSocketServer->Close(aSocket);
  FOnError("LNet Server: Failed to send packet");
  FOnClientDisconnect(handle);
}

void TQZNetServerLNet::Kick(int32_t aHandle) {
  TTcpSocket* socket = FSocketServer ? FSocketServer->Find(aHandle) : nullptr;
  if (socket)
    FSocketServer->Shutdown(*socket);  // what was sent to it (its reason) still arrives
  else
    FOnError("Warning: Attempted to kick a client that has already disconnected");
  FOnClientDisconnect(aHandle);
}

size_t TQZNetServerLNet::PendingBytes(int32_t aHandle) const {
  const TTcpSocket* socket = FSocketServer ? FSocketServer->Find(aHandle) : nullptr;
  return socket ? socket->OutputPending() : 0;
}

uint64_t TQZNetServerLNet::WriteCalls() const { return FSocketServer ? FSocketServer->WriteCalls() : 0; }

void TQZNetServerLNet::UpdateStateIdle() {
  if (FSocketServer) FSocketServer->CallAction();
}
