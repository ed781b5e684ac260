#include "QZ_CommonClasses.h"

#include "Platform/Exceptions.h"
#include "Platform/Format.h"

void TQZMemoryStream::Write(const std::string& Value) {
  // Check before writing anything so that a refused string leaves the stream unchanged.
  const uint16_t count = RangeCheck<uint16_t>(Value.size());
  WriteRaw(&count, 2);
  if (count != 0) WriteRaw(Value.data(), count);
}

int32_t TQZMemoryStream::Write(float Value) { return WriteRaw(&Value, 4); }
int32_t TQZMemoryStream::Write(int32_t Value) { return WriteRaw(&Value, 4); }
int32_t TQZMemoryStream::Write(uint32_t Value) { return WriteRaw(&Value, 4); }
int32_t TQZMemoryStream::Write(uint8_t Value) { return WriteRaw(&Value, 1); }
int32_t TQZMemoryStream::Write(bool Value) {
  const uint8_t b = Value ? 1 : 0;
  return WriteRaw(&b, 1);
}
int32_t TQZMemoryStream::Write(uint16_t Value) { return WriteRaw(&Value, 2); }
int32_t TQZMemoryStream::Write(int8_t Value) { return WriteRaw(&Value, 1); }

void TQZMemoryStream::Read(std::string& Value) {
  Value.clear();
  uint16_t count = 0;
  // A count cut by the end of the stream reads as the bytes that were there.
  ReadRaw(&count, 2);
  if (count == 0) return;
  const int64_t available = Size() - Position();
  const int32_t n = available < count ? static_cast<int32_t>(available < 0 ? 0 : available) : count;
  Value.resize(static_cast<size_t>(n));
  if (n > 0) ReadRaw(Value.data(), n);
}

int32_t TQZMemoryStream::Read(float& Value) { return ReadRaw(&Value, 4); }
int32_t TQZMemoryStream::Read(int32_t& Value) { return ReadRaw(&Value, 4); }
int32_t TQZMemoryStream::Read(uint32_t& Value) { return ReadRaw(&Value, 4); }
int32_t TQZMemoryStream::Read(uint8_t& Value) { return ReadRaw(&Value, 1); }
int32_t TQZMemoryStream::Read(bool& Value) {
  // The byte is taken as it comes, without a range check; any non-zero byte reads as true.
  uint8_t b = Value ? 1 : 0;
  int32_t n = ReadRaw(&b, 1);
  if (n == 1) Value = b != 0;
  return n;
}
int32_t TQZMemoryStream::Read(uint16_t& Value) { return ReadRaw(&Value, 2); }
int32_t TQZMemoryStream::Read(int8_t& Value) { return ReadRaw(&Value, 1); }

void TQZMemoryStream::WriteAsText(const std::string& aText) {
  SetPosition(0);
  if (!aText.empty()) WriteRaw(aText.data(), RangeCheck<int32_t>(aText.size()));
  SetPosition(0);
}

std::string TQZMemoryStream::ReadAsText() const {
  if (Size() == 0) return {};
  return std::string(reinterpret_cast<const char*>(Memory()), static_cast<size_t>(Size()));
}

void TQZMemoryStream::ReadAssert(const std::string& Value) {
  std::string s;
  Read(s);
  if (s != Value) Assert(false, "TQZMemoryStream.Read <> Value: " + Value, "QZ_CommonClasses.cpp", __LINE__);
}

void TMPGameInfo::LoadFromText(const std::string& aText) {
  TQZMemoryStream s;
  s.WriteAsText(aText);
  TMPGameInfo loaded;
  s.Read(loaded.GameState);
  s.Read(loaded.PlayerCount);
  s.Read(loaded.Players);
  s.Read(loaded.Map);
  s.TMemoryStream::Read(&loaded.GameTime, sizeof loaded.GameTime);
  *this = std::move(loaded);
}

std::string TMPGameInfo::GetAsText() const {
  TQZMemoryStream s;
  s.Write(GameState);
  s.Write(PlayerCount);
  s.Write(Players);
  s.Write(Map);
  s.TMemoryStream::Write(&GameTime, sizeof GameTime);
  return s.ReadAsText();
}

std::string TMPGameInfo::GetFormattedTime() const {
  if (!(GameTime >= 0) || !IsValidDateTime(GameTime)) return {};
  return FormatDateTime("hh:nn:ss", GameTime);
}

std::string TMPGameInfo::GetAsHTML() const {
  return Map + "<BR>" + GetFormattedTime() + "<BR>" + Players;
}
