// Builds what a client sends: a message payload (the kind byte, then its parameter by the
// kind's format: nothing, a signed 32-bit number, or a string) and the packet around it.
#pragma once

#include <cstring>
#include <string>

#include "QZ_CommonClasses.h"
#include "QZ_NetworkTypes.h"

inline std::string Payload(TQZMessageKind aKind, int32_t aNumber, const std::string& aText) {
  TQZMemoryStream s;
  s.Write(aKind);
  switch (PacketFormatOf(aKind)) {
    case TQZPacketFormat::pfNoData: break;
    case TQZPacketFormat::pfNumber: s.Write(aNumber); break;
    case TQZPacketFormat::pfText: s.Write(aText); break;
  }
  return s.ReadAsText();
}

inline std::string Int32Bytes(int32_t aValue) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &aValue, 4);
  return s;
}

// A whole packet: sender, recipient and payload length, then the payload.
inline std::string Pkt(int32_t aSender, int32_t aRecipient, const std::string& aPayload) {
  return Int32Bytes(aSender) + Int32Bytes(aRecipient) + Int32Bytes(static_cast<int32_t>(aPayload.size())) + aPayload;
}
