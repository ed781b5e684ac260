/*
 * Checks how TMPGameInfo turns a room description into its binary text, a clock string and HTML,
 * and how it loads the binary text back. AnnAndBob supplies the sample room from which the loading
 * tests derive their input: they serialise it, then alter or cut the result. Loading is expected
 * to validate nothing and to fall back to zeros and empty strings where the text ends early.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "QZ_CommonClasses.h"

namespace {
TMPGameInfo AnnAndBob() {
  TMPGameInfo g;
  g.GameState = TMPGameState::mgs_Lobby;
  g.PlayerCount = 2;
  g.Players = "Ann|Bob";
  g.Map = "Isle";
  g.GameTime = -1.0;
  return g;
}
}  // namespace

TEST(GameInfo, FreshAndEmptyRoomDescriptions) {
  TMPGameInfo fresh;
  // Fourteen bytes are the smallest form: state 1, player count 1, two empty strings of 2 length
  // bytes each, and an 8-byte double.
  EXPECT_EQ(fresh.GetAsText(), std::string(14, '\0'));
  EXPECT_EQ(fresh.GetFormattedTime(), "00:00:00");
  EXPECT_EQ(fresh.GetAsHTML(), "<BR>00:00:00<BR>");

  TMPGameInfo emptyRoom;
  emptyRoom.GameTime = -1.0;
  EXPECT_EQ(emptyRoom.GetAsText(), std::string(6, '\0') + std::string("\0\0\0\0\0\0\xF0\xBF", 8));
  EXPECT_EQ(emptyRoom.GetFormattedTime(), "");
}

TEST(GameInfo, FormattedTimeOfDay) {
  // Time counts days and only its fraction is shown, so 1.5 gives noon and the 3 in the third case
  // drops out. Negative, non-finite and huge values give an empty string.
  struct Case {
    double Time;
    const char* Text;
  } cases[] = {
      {1.5, "12:00:00"},
      {0.25, "06:00:00"},
      {3 + (13 * 3600 + 4 * 60 + 5) / 86400.0, "13:04:05"},
      {-0.5, ""},
      {std::nan(""), ""},
      {std::numeric_limits<double>::infinity(), ""},
      {1e300, ""},
  };
  for (const auto& c : cases) {
    TMPGameInfo g;
    g.GameTime = c.Time;
    EXPECT_EQ(g.GetFormattedTime(), c.Text) << c.Time;
  }
}

TEST(GameInfo, TextForm) {
  const TMPGameInfo g = AnnAndBob();
  const std::string text = g.GetAsText();
  // 1 + 1 + (2 + 7) + (2 + 4) + 8 = 25; the string lengths are stored low byte first.
  ASSERT_EQ(text.size(), 25u);
  EXPECT_EQ(text.substr(0, 4), std::string("\x01\x02\x07\x00", 4));
  EXPECT_EQ(text.substr(4, 7), "Ann|Bob");
  EXPECT_EQ(text.substr(11, 2), std::string("\x04\x00", 2));
  EXPECT_EQ(text.substr(13, 4), "Isle");
  EXPECT_EQ(text.substr(17), std::string("\0\0\0\0\0\0\xF0\xBF", 8));
  EXPECT_EQ(g.GetAsHTML(), "Isle<BR><BR>Ann|Bob");

  // Loading gives back every field; bytes after the double are ignored.
  TMPGameInfo back;
  back.LoadFromText(text + "trailing");
  EXPECT_EQ(back.GameState, TMPGameState::mgs_Lobby);
  EXPECT_EQ(back.PlayerCount, 2);
  EXPECT_EQ(back.Players, "Ann|Bob");
  EXPECT_EQ(back.Map, "Isle");
  EXPECT_EQ(back.GameTime, -1.0);
  EXPECT_EQ(back.GetAsText(), text);
}

TEST(GameInfo, LoadsWhatItIsGivenUnchecked) {
  std::string text = AnnAndBob().GetAsText();
  text[0] = '\x09';   // names no state
  text[1] = '\xFF';   // far more players than any room holds
  TMPGameInfo g;
  g.LoadFromText(text);
  EXPECT_EQ(static_cast<uint8_t>(g.GameState), 9);
  EXPECT_EQ(g.PlayerCount, 255);
  EXPECT_EQ(g.GetAsText(), text);
}

TEST(GameInfo, TruncatedTextLeavesTheRestEmpty) {
  const std::string full = AnnAndBob().GetAsText();
  struct Case {
    size_t Length;
    uint8_t State, Count;
    std::string Players, Map;
  } cases[] = {
      {0, 0, 0, "", ""},
      {1, 1, 0, "", ""},
      {3, 1, 2, "", ""},         // the players' count is cut
      {8, 1, 2, "Ann|", ""},     // the names are cut
      {13, 1, 2, "Ann|Bob", ""},  // the map's bytes are missing
      {15, 1, 2, "Ann|Bob", "Is"},
  };
  for (const auto& c : cases) {
    TMPGameInfo g = AnnAndBob();
    // A value other than zero here shows that loading clears the time when its bytes are missing,
    // instead of keeping the old one.
    g.GameTime = 0.75;
    g.LoadFromText(full.substr(0, c.Length));
    EXPECT_EQ(static_cast<uint8_t>(g.GameState), c.State) << c.Length;
    EXPECT_EQ(g.PlayerCount, c.Count) << c.Length;
    EXPECT_EQ(g.Players, c.Players) << c.Length;
    EXPECT_EQ(g.Map, c.Map) << c.Length;
    EXPECT_EQ(g.GameTime, 0.0) << c.Length;
  }
  // A cut double keeps the bytes that were there and zeros above them.
  TMPGameInfo tenth = AnnAndBob();
  tenth.GameTime = 0.1;  // 9A 99 99 99 99 99 B9 3F
  TMPGameInfo g;
  // 23 of 25 bytes leave six of the double's eight. The low bytes come first, so the two lost ones
  // are the sign, the exponent and the top of the fraction.
  g.LoadFromText(tenth.GetAsText().substr(0, 23));
  uint64_t bits = 0;
  std::memcpy(&bits, &g.GameTime, 8);
  EXPECT_EQ(bits, 0x000099999999999AULL);
  // Every prefix of the text loads without reading outside it.
  for (size_t n = 0; n <= full.size(); ++n) {
    TMPGameInfo p;
    p.LoadFromText(full.substr(0, n));
    EXPECT_LE(p.GetAsText().size(), 25u);
  }
}
