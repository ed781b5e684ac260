// A transport without sockets: it records every byte sent per handle and every kick, and lets
// a test fire the connect, data and disconnect callbacks, including a disconnect from inside
// SendData (a send that fails and closes the connection) and from inside Kick.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "QZ_NetServerLNet.h"

class FakeTransport : public TQZNetTransport {
 public:
  // Bytes sent to each handle, in order, while Record is on; off, only the totals count.
  std::map<int32_t, std::string> Sent;
  bool Record = true;
  uint64_t SendCalls = 0;
  uint64_t SentBytes = 0;
  std::vector<int32_t> Kicks;
  std::set<int32_t> Connected;
  // The next send to one of these handles fails: the error text, then the disconnect, inside it.
  std::set<int32_t> FailOnSend;
  // Runs at the start of every Kick, so a test can arrange what fails inside its disconnect.
  std::function<void(int32_t)> BeforeKick;
  bool Listening = false;
  std::string Port;
  int32_t NextHandle = FIRST_TAG;

  void StartListening(const std::string& aPort) override {
    Listening = true;
    Port = aPort;
  }
  void StopListening() override {
    Listening = false;
    Connected.clear();
    NextHandle = FIRST_TAG;
  }
  void SendData(int32_t aHandle, const void* aData, uint32_t aLength) override {
    if (Connected.count(aHandle) == 0) return;
    if (FailOnSend.erase(aHandle) != 0) {
      Connected.erase(aHandle);
      FOnError("LNet: Send error");
      FOnClientDisconnect(aHandle);
      return;
    }
    ++SendCalls;
    SentBytes += aLength;
    if (Record) Sent[aHandle].append(static_cast<const char*>(aData), aLength);
  }
  void Kick(int32_t aHandle) override {
    Kicks.push_back(aHandle);
    if (BeforeKick) BeforeKick(aHandle);
    if (Connected.erase(aHandle) == 0) FOnError("Warning: Attempted to kick a client that has already disconnected");
    FOnClientDisconnect(aHandle);
  }
  void UpdateStateIdle() override {}
  // What a test says is still waiting for the system, per handle.
  std::map<int32_t, size_t> Pending;
  size_t PendingBytes(int32_t aHandle) const override {
    const auto it = Pending.find(aHandle);
    return it == Pending.end() ? 0 : it->second;
  }

  // Test side: a new connection, bytes from a connection, a connection closed by its peer.
  int32_t Connect() {
    const int32_t handle = NextHandle++;
    Connected.insert(handle);
    FOnClientConnect(handle);
    return handle;
  }
  void Receive(int32_t aHandle, const std::string& aBytes) {
    FOnDataAvailable(aHandle, aBytes.data(), static_cast<uint32_t>(aBytes.size()));
  }
  void Drop(int32_t aHandle) {
    Connected.erase(aHandle);
    FOnClientDisconnect(aHandle);
  }
  // Everything recorded for a handle so far, and forget it.
  std::string Take(int32_t aHandle) {
    std::string bytes = std::move(Sent[aHandle]);
    Sent[aHandle].clear();
    return bytes;
  }
};
