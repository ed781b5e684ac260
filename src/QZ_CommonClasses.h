// Shared classes of the code base: the binary stream and the room game description.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/MemoryStream.h"
#include "QZ_NetworkTypes.h"
#include "QZ_Points.h"

// Packed little-endian binary stream; strings are an unsigned 16-bit byte count followed by
// the bytes. Reads never go past the end: they copy what remains and return its count.
class TQZMemoryStream : public TMemoryStream {
 public:
  using TMemoryStream::Read;
  using TMemoryStream::Write;

  void Write(const std::string& Value);
  // Without it a string literal or a `const char*` constant would pick the Boolean overload.
  void Write(const char* Value) { Write(std::string(Value)); }
  int32_t Write(float Value);
  int32_t Write(int32_t Value);
  int32_t Write(uint32_t Value);
  int32_t Write(uint8_t Value);
  int32_t Write(bool Value);
  int32_t Write(uint16_t Value);
  int32_t Write(int8_t Value);
  // One-byte enumerations travel as their ordinal.
  int32_t Write(TQZMessageKind Value) { return Write(static_cast<uint8_t>(Value)); }
  int32_t Write(TMPGameState Value) { return Write(static_cast<uint8_t>(Value)); }

  void Read(std::string& Value);
  int32_t Read(float& Value);
  int32_t Read(int32_t& Value);
  int32_t Read(uint32_t& Value);
  int32_t Read(uint8_t& Value);
  int32_t Read(bool& Value);
  int32_t Read(uint16_t& Value);
  int32_t Read(int8_t& Value);
  int32_t Read(TQZMessageKind& Value) { return ReadRaw(&Value, 1); }
  int32_t Read(TMPGameState& Value) { return ReadRaw(&Value, 1); }

  // Loads raw bytes for reading: position 0, the bytes, position 0 again. Does not shorten.
  void WriteAsText(const std::string& aText);
  // The whole content from byte 0, whatever the position; the position is unchanged.
  std::string ReadAsText() const;
  // Reads a string and fails an assertion when it is not exactly Value.
  void ReadAssert(const std::string& Value);

  // The map types, packed as they lie in memory: a point is X then Y (unsigned 16-bit), a
  // directed point adds its direction byte, a float point two singles. A direction is read
  // back unchecked.
  void Write(const TQZPointDir& Value) { WriteRaw(&Value, sizeof Value); }
  int32_t Write(TQZDirection Value) { return WriteRaw(&Value, sizeof Value); }
  int32_t Write(const TQZPoint& Value) { return WriteRaw(&Value, sizeof Value); }
  int32_t Write(const TQZPointF& Value) { return WriteRaw(&Value, sizeof Value); }
  void Read(TQZPointDir& Value) { ReadRaw(&Value, sizeof Value); }
  int32_t Read(TQZDirection& Value) { return ReadRaw(&Value, sizeof Value); }
  int32_t Read(TQZPoint& Value) { return ReadRaw(&Value, sizeof Value); }
  int32_t Read(TQZPointF& Value) { return ReadRaw(&Value, sizeof Value); }

 private:
  // Copies into the value's own bytes in place, so a short read keeps the bytes it did not reach.
  int32_t ReadRaw(void* aValue, int32_t aSize) { return TMemoryStream::Read(aValue, aSize); }
  int32_t WriteRaw(const void* aValue, int32_t aSize) { return TMemoryStream::Write(aValue, aSize); }
};

// One room's game description as a client of that room last reported it. Its text form:
// state byte, player-count byte, Players and Map as stream strings, GameTime as a raw double.
// Nothing in it is interpreted or checked.
class TMPGameInfo {
 public:
  TMPGameState GameState = TMPGameState::mgs_None;
  uint8_t PlayerCount = 0;
  std::string Players;  // names joined by "|"
  std::string Map;
  double GameTime = 0.0;  // days; negative shows no time

  // Replaces all five fields from a text form; bytes after the double are ignored. A text
  // that ends early leaves the fields it does not reach zero or empty (a cut string or double
  // keeps the bytes that were there) and never reads outside the text.
  void LoadFromText(const std::string& aText);
  std::string GetAsText() const;
  // "hh:nn:ss" of the time of day in GameTime; empty when GameTime is negative, not a number,
  // or beyond the last representable date.
  std::string GetFormattedTime() const;
  // Map + "<BR>" + formatted time + "<BR>" + Players, nothing escaped.
  std::string GetAsHTML() const;
};
