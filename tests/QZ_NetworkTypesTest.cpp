/*
 * Checks the byte layout of server message payloads, the number of packet kinds per data format
 * and one state text.
 */
#include <gtest/gtest.h>

#include "QZ_CommonClasses.h"
#include "QZ_Defaults.h"
#include "QZ_NetworkTypes.h"
#include "Payload.h"


TEST(NetworkTypes, PayloadsOfServerMessages) {
  EXPECT_EQ(Payload(TQZMessageKind::mk_Ping, 0, ""), std::string("\x13", 1));
  // The value follows the kind byte as four little-endian bytes. The explicit length keeps the
  // zero bytes, which would otherwise end the literal.
  EXPECT_EQ(Payload(TQZMessageKind::mk_IndexOnServer, 15, ""), std::string("\x04\x0f\x00\x00\x00", 5));
  EXPECT_EQ(Payload(TQZMessageKind::mk_GameVersion, 0, NET_PROTOCOL_REVISON),
            std::string("\x07\x05\x00r3392", 8));
}

TEST(NetworkTypes, FormatTableAndStateTexts) {
  int counts[3] = {0, 0, 0};
  for (auto f : NetPacketType) counts[static_cast<int>(f)]++;
  EXPECT_EQ(counts[0], 11);  // pfNoData
  EXPECT_EQ(counts[1], 13);  // pfNumber
  EXPECT_EQ(counts[2], 19);  // pfText
  EXPECT_EQ(GameStateText[static_cast<int>(TMPGameState::mgs_Loading)], "Loading");
}
