// Builds a message payload as a client would: the kind byte, then its parameter by the kind's
// format (nothing, a signed 32-bit number, or a string).
#pragma once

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
