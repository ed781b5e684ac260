// The room server's only contact with the network: it moves bytes and handles, and knows
// nothing of packets, rooms or messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
};

class TTcpServer;

class TQZNetServerLNet final : public TQZNetTransport {
 public:
  TQZNetServerLNet();
  ~TQZNetServerLNet() override;

  void StartListening(const std::string& aPort) override;
  void StopListening() override;
  void SendData(int32_t aHandle, const void* aData, uint32_t aLength) override;
  void Kick(int32_t aHandle) override;
  void UpdateStateIdle() override;

 private:
  std::unique_ptr<TTcpServer> FSocketServer;
  int32_t FLastTag = FIRST_TAG - 1;
};
