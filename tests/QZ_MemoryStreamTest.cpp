/*
 * Checks the byte layout and the limits of TQZMemoryStream, which packs numbers, one-byte
 * enumerations and strings into a growing buffer. Write and Read work at a shared position and
 * move it, so a test that reads back first returns to 0. ReadAsText and WriteAsText handle the
 * content from the front whatever the position; the first leaves the position alone, the second
 * sets it to 0.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Platform/Exceptions.h"
#include "QZ_CommonClasses.h"

namespace {
std::string Bytes(const TQZMemoryStream& s) { return s.ReadAsText(); }

// WriteAsText leaves the position at 0, so the result can be read from its first byte.
TQZMemoryStream Loaded(const std::string& aBytes) {
  TQZMemoryStream s;
  s.WriteAsText(aBytes);
  return s;
}
}  // namespace

TEST(MemoryStream, FixedWidthValuesArePackedLittleEndian) {
  TQZMemoryStream s;
  EXPECT_EQ(s.Write(int32_t{-2}), 4);
  EXPECT_EQ(s.Write(uint32_t{0x01020304}), 4);
  EXPECT_EQ(s.Write(uint16_t{0x1234}), 2);
  EXPECT_EQ(s.Write(int8_t{-1}), 1);
  EXPECT_EQ(s.Write(uint8_t{0x80}), 1);
  EXPECT_EQ(s.Write(true), 1);
  EXPECT_EQ(s.Write(false), 1);
  EXPECT_EQ(s.Write(1.0f), 4);
  EXPECT_EQ(s.Write(TQZMessageKind::mk_Text), 1);
  EXPECT_EQ(s.Write(TMPGameState::mgs_Game), 1);
  // The sizes add up to 20. The length is given because the text contains zero bytes, at which a
  // plain literal would end; 1.0f is 0x3F800000 and so appears as 00 00 80 3F.
  EXPECT_EQ(Bytes(s), std::string("\xFE\xFF\xFF\xFF\x04\x03\x02\x01\x34\x12\xFF\x80\x01\x00"
                                  "\x00\x00\x80\x3F\x2A\x03",
                                  20));
  EXPECT_EQ(s.Position(), 20);

  s.SetPosition(0);
  int32_t i = 0;
  uint32_t u = 0;
  uint16_t w = 0;
  int8_t c = 0;
  uint8_t b = 0;
  // Both start as the opposite of what is expected, so a read that stored nothing would show.
  bool t = false, f = true;
  float x = 0;
  TQZMessageKind k{};
  TMPGameState g{};
  EXPECT_EQ(s.Read(i), 4);
  EXPECT_EQ(s.Read(u), 4);
  EXPECT_EQ(s.Read(w), 2);
  EXPECT_EQ(s.Read(c), 1);
  EXPECT_EQ(s.Read(b), 1);
  EXPECT_EQ(s.Read(t), 1);
  EXPECT_EQ(s.Read(f), 1);
  EXPECT_EQ(s.Read(x), 4);
  EXPECT_EQ(s.Read(k), 1);
  EXPECT_EQ(s.Read(g), 1);
  EXPECT_EQ(i, -2);
  EXPECT_EQ(u, 0x01020304u);
  EXPECT_EQ(w, 0x1234);
  EXPECT_EQ(c, -1);
  EXPECT_EQ(b, 0x80);
  EXPECT_TRUE(t);
  EXPECT_FALSE(f);
  EXPECT_EQ(x, 1.0f);
  EXPECT_EQ(k, TQZMessageKind::mk_Text);
  EXPECT_EQ(g, TMPGameState::mgs_Game);
}

TEST(MemoryStream, OneByteEnumerationsAreCopiedWithoutCheck) {
  TQZMemoryStream s = Loaded("\xC8\x07\x02");
  TQZMessageKind k{};
  TMPGameState g{};
  bool b = false;
  s.Read(k);
  s.Read(g);
  s.Read(b);
  EXPECT_EQ(static_cast<uint8_t>(k), 200);
  EXPECT_EQ(static_cast<uint8_t>(g), 7);
  EXPECT_TRUE(b);
}

TEST(MemoryStream, Strings) {
  TQZMemoryStream s;
  s.Write(std::string());
  EXPECT_EQ(Bytes(s), std::string("\0\0", 2));
  // Left to the language, a literal would convert to bool in preference to std::string.
  s.Write("r3392");  // a literal is a string, not a Boolean
  EXPECT_EQ(Bytes(s), std::string("\0\0\5\0r3392", 9));
  s.Write(std::string("a\0b", 3));  // byte strings, zero bytes included
  // Each string is a two-byte count and its bytes: 2 + 0, 2 + 5 and 2 + 3 make 14.
  EXPECT_EQ(s.Size(), 14);

  s.SetPosition(0);
  std::string v = "stale";
  s.Read(v);
  EXPECT_EQ(v, "");
  EXPECT_EQ(s.Position(), 2);
  s.Read(v);
  EXPECT_EQ(v, "r3392");
  s.Read(v);
  EXPECT_EQ(v, std::string("a\0b", 3));
  EXPECT_EQ(s.Position(), 14);
}

TEST(MemoryStream, StringLengthLimit) {
  TQZMemoryStream s;
  const std::string longest(65535, 'x');
  s.Write(longest);
  EXPECT_EQ(s.Size(), 65537);
  EXPECT_EQ(Bytes(s).substr(0, 3), "\xFF\xFFx");
  s.SetPosition(0);
  std::string back;
  s.Read(back);
  EXPECT_EQ(back, longest);

  TQZMemoryStream t;
  t.Write(uint8_t{9});
  // 65536 does not fit the 16-bit count. The error comes before any byte is written, so size and
  // position stay 1.
  EXPECT_THROW(t.Write(std::string(65536, 'y')), ERangeError);
  EXPECT_EQ(t.Size(), 1);
  EXPECT_EQ(t.Position(), 1);
  EXPECT_EQ(Bytes(t), "\x09");
}

TEST(MemoryStream, WholeContentAsText) {
  TQZMemoryStream empty;
  EXPECT_EQ(empty.ReadAsText(), "");

  TQZMemoryStream s;
  s.Write(int32_t{0x64636261});
  s.SetPosition(2);
  EXPECT_EQ(s.ReadAsText(), "abcd");
  EXPECT_EQ(s.Position(), 2);

  TQZMemoryStream fresh = Loaded("abc");
  EXPECT_EQ(fresh.Size(), 3);
  EXPECT_EQ(fresh.Position(), 0);
  uint8_t first = 0;
  fresh.Read(first);
  EXPECT_EQ(first, 'a');

  // Loading a shorter text overwrites the front and keeps the rest.
  TQZMemoryStream longer = Loaded("12345");
  // The position 4 must not matter: the text goes to offset 0 and bytes 2 to 4 remain.
  longer.SetPosition(4);
  longer.WriteAsText("ab");
  EXPECT_EQ(longer.Size(), 5);
  EXPECT_EQ(longer.Position(), 0);
  EXPECT_EQ(longer.ReadAsText(), "ab345");
}

TEST(MemoryStream, ShortNumericReadKeepsTheBytesNotReached) {
  TQZMemoryStream s = Loaded("\x11\x22");
  int32_t v = static_cast<int32_t>(0xAABBCCDD);
  EXPECT_EQ(s.Read(v), 2);
  // In little-endian memory v was DD CC BB AA; the two bytes read replace DD and CC, the low half.
  EXPECT_EQ(static_cast<uint32_t>(v), 0xAABB2211u);
  EXPECT_EQ(s.Position(), 2);
  EXPECT_EQ(s.Read(v), 0);
  EXPECT_EQ(static_cast<uint32_t>(v), 0xAABB2211u);
  bool b = true;
  EXPECT_EQ(s.Read(b), 0);
  EXPECT_TRUE(b);
}

TEST(MemoryStream, TruncatedStringsStayInsideTheStream) {
  struct Case {
    std::string Bytes;
    std::string Read;
  } cases[] = {
      {"", ""},
      {"\x05", ""},                             // the count itself is cut
      {std::string("\x0A\x00", 2), ""},         // nothing behind the count
      {std::string("\x0A\x00xyz", 5), "xyz"},   // fewer bytes than announced
      {std::string("\xFF\xFFq", 3), "q"},
  };
  for (const auto& c : cases) {
    TQZMemoryStream s = Loaded(c.Bytes);
    std::string v = "previous";
    s.Read(v);
    EXPECT_EQ(v, c.Read) << c.Bytes.size();
    // A cut string ends the read at the end of the stream, never past it.
    EXPECT_EQ(s.Position(), s.Size());
  }
}

TEST(MemoryStream, ReadAssert) {
  TQZMemoryStream s;
  s.Write("abc");
  s.Write("abd");
  s.Write("x");
  s.SetPosition(0);
  EXPECT_NO_THROW(s.ReadAssert("abc"));
  try {
    s.ReadAssert("abc");
    ADD_FAILURE() << "mismatch not raised";
  } catch (const EAssertionFailed& e) {
    // Only the start is compared, so the line number in the message is free to change.
    EXPECT_EQ(e.Message().rfind("TQZMemoryStream.Read <> Value: abc (QZ_CommonClasses.cpp, line ", 0), 0u)
        << e.Message();
  }
  const std::string value(300, 'v');
  try {
    s.ReadAssert(value);
    ADD_FAILURE() << "mismatch not raised";
  } catch (const EAssertionFailed& e) {
    // The prefix has 31 characters, so of the 300 letters 224 fit into 255; the place in brackets
    // is added after the cut.
    const std::string cut = ("TQZMemoryStream.Read <> Value: " + value).substr(0, 255);
    EXPECT_EQ(e.Message().substr(0, 257), cut + " (");
  }
}
