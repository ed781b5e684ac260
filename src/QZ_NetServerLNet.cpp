#include "QZ_NetServerLNet.h"

#include "Platform/Exceptions.h"

// Placeholder until the epoll transport lands.
class TTcpServer {};

TQZNetServerLNet::TQZNetServerLNet() = default;
TQZNetServerLNet::~TQZNetServerLNet() = default;
void TQZNetServerLNet::StartListening(const std::string&) { throw Exception("Server failed to start"); }
void TQZNetServerLNet::StopListening() {}
void TQZNetServerLNet::SendData(int32_t, const void*, uint32_t) {}
void TQZNetServerLNet::Kick(int32_t aHandle) { FOnClientDisconnect(aHandle); }
void TQZNetServerLNet::UpdateStateIdle() {}
