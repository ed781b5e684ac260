// The room server's only contact with the network: it moves bytes and handles, and knows
// nothing of packets, rooms or messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QZ_CommonEvents.h"

using THandleEvent = std::function<void(int32_t aHandle)>;
using TNotifyDataEvent = std::function<void(int32_t aHandle, const void* aData, uint32_t aLength)>;

constexpr int32_t FIRST_TAG = 15;
constexpr int32_t BufferSize = 10240;

// The narrow seam between the room server and its transport; tests put a fake behind it.
// The owner binds the four callbacks before StartListening; they are called without a check.
class TQZNetTransport {
 public:
  virtual ~TQZNetTransport() = default;

  TGetStrProc FOnError;
  THandleEvent FOnClientConnect;
  THandleEvent FOnClientDisconnect;
  TNotifyDataEvent FOnDataAvailable;

  virtual void StartListening(const std::string& aPort) = 0;
  virtual void StopListening() = 0;
  virtual void SendData(int32_t aHandle, const void* aData, uint32_t aLength) = 0;
  virtual void Kick(int32_t aHandle) = 0;
  virtual int32_t GetMaxHandle() const { return 2147483647; }
  virtual void UpdateStateIdle() = 0;
  // Bytes queued for the connection that the system has not taken yet; 0 when none or unknown.
  virtual size_t PendingBytes(int32_t aHandle) const {
    (void)aHandle;
    return 0;
  }
};

class TTcpServer;
class TTcpSocket;

// Sends are gathered per connection and written once per poll pass; bytes the kernel does not
// take wait, in order, up to TCP_OUTPUT_LIMIT per connection and TCP_OUTPUT_TOTAL_LIMIT beyond a
// normal backlog over all of them (Platform/TcpServer.h). A send beyond the first bound reports "LNet Server: Failed
// to send packet" and ends the connection inside the call; a send that takes the total past the
// second is queued, and then the connection with the largest backlog ends the same way.
class TQZNetServerLNet final : public TQZNetTransport {
 public:
  TQZNetServerLNet();
  ~TQZNetServerLNet() override;

  void StartListening(const std::string& aPort) override;
  void StopListening() override;
  void SendData(int32_t aHandle, const void* aData, uint32_t aLength) override;
  void Kick(int32_t aHandle) override;
  void UpdateStateIdle() override;
  size_t PendingBytes(int32_t aHandle) const override;

  int32_t LastTag() const { return FLastTag; }
  // Lets tests reach the wrap of the numbering without two billion connections.
  void SetLastTag(int32_t aTag) { FLastTag = aTag; }
  // Lets tests pass the bound of all output together with a few small backlogs; takes effect
  // at the next StartListening.
  void SetOutputTotalLimit(size_t aLimit) { FOutputTotalLimit = aLimit; }
  // Write system calls made so far, for the benchmarks.
  uint64_t WriteCalls() const;

 private:
  void ClientConnect(TTcpSocket& aSocket);
  void ClientDisconnect(TTcpSocket& aSocket);
  void ReceiveData(TTcpSocket& aSocket);
  void Error(const std::string& aMsg, TTcpSocket* aSocket);
  // Ends a connection whose output cannot be queued, inside the send that found it so.
  void DropUnread(TTcpSocket& aSocket);

  std::unique_ptr<TTcpServer> FSocketServer;
  int32_t FLastTag = FIRST_TAG - 1;
  size_t FOutputTotalLimit;
  bool FDroppingLargest = false;  // inside a send that passed the total bound
  std::vector<uint8_t> FReceiveBlock;  // one block for every receive event
};
