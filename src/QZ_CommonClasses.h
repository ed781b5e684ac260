// Shared classes of the code base: the binary stream, the room game description, the point
// lists and the owning list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/MemoryStream.h"
#include "Platform/ObjectList.h"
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

// A growable list of map locations. The storage grows 32 entries at a time and Clear keeps it;
// the entries from Count up to the capacity are spare and keep what they last held.
class TQZPointList {
 public:
  TQZPointList() = default;
  virtual ~TQZPointList() = default;

  int32_t Count() const { return FCount; }
  int32_t Capacity() const { return static_cast<int32_t>(FItems.size()); }

  virtual void Clear() { FCount = 0; }
  void AddEntry(TQZPoint aLoc);
  // Removes the last point equal to aLoc; its index, or -1 when there is none.
  virtual int32_t RemoveEntry(TQZPoint aLoc);
  // ID from 0 to Count; any other fails an assertion.
  void Insert(int32_t ID, TQZPoint aLoc);
  // False for an empty list, which draws nothing from the random generator.
  bool GetRandom(TQZPoint& Point) const;
  // The nearest point; of equally distant ones the first. False for an empty list.
  bool GetClosest(TQZPoint aLoc, TQZPoint& Point) const;
  bool Contains(TQZPoint aLoc) const;
  // Checked against the storage only (a range error outside it), not against Count.
  TQZPoint GetPoint(int32_t aIndex) const;
  void SetPoint(int32_t aIndex, TQZPoint aValue);
  void Inverse();
  // The smallest rectangle holding every point; a coordinate above 32767 raises a range error.
  bool GetBounds(TQZRect& Bounds) const;
  // Count as a signed 32-bit number, then the points, X then Y, unsigned 16-bit each.
  virtual void SaveToStream(TQZMemoryStream& SaveStream) const;
  // Replaces the list by one read at the stream's position; the storage is sized to the count
  // exactly. A negative count, or one whose block does not fit 32 bits, raises a range error
  // and leaves the list as it was. A stream that ends early is not detected.
  virtual void LoadFromStream(TQZMemoryStream& LoadStream);

 protected:
  int32_t FCount = 0;
  std::vector<TQZPoint> FItems;
};

// A point list whose every point carries two unsigned 32-bit tags at the same index. The
// inherited Insert, SetPoint and Inverse move the points alone; a tag that a point lacks reads
// and saves as 0.
class TQZPointTagList : public TQZPointList {
 public:
  std::vector<uint32_t> Tag;
  std::vector<uint32_t> Tag2;

  void AddEntry(TQZPoint aLoc, uint32_t aTag, uint32_t aTag2);
  int32_t RemoveEntry(TQZPoint aLoc) override;
  // Ascending by Tag with an exchange sort; the order of equal tags is not kept.
  void SortByTag();
  // The point list's layout, then the Tag block and the Tag2 block.
  void SaveToStream(TQZMemoryStream& SaveStream) const override;
  void LoadFromStream(TQZMemoryStream& LoadStream) override;

 private:
  // Points added through the inherited Insert have no tags of their own; the arrays are made
  // long enough for every point, the missing tags reading 0, before the tags are moved.
  void CoverEveryPoint();
};

// A growable list of locations that each carry a facing; 5 bytes per entry on a stream.
class TQZPointDirList {
 public:
  int32_t Count() const { return FCount; }
  int32_t Capacity() const { return static_cast<int32_t>(FItems.size()); }

  void Clear() { FCount = 0; }
  void AddItem(TQZPointDir aLoc);
  // aIndex from 0 to Count-1; any other fails an assertion.
  TQZPointDir GetItem(int32_t aIndex) const;
  bool GetRandom(TQZPointDir& Point) const;
  void SaveToStream(TQZMemoryStream& SaveStream) const;
  void LoadFromStream(TQZMemoryStream& LoadStream);

 private:
  std::vector<TQZPointDir> FItems;
  int32_t FCount = 0;
};

// A list that owns its objects: Clear, and with it destruction, frees them. Extract hands one
// back to the caller instead.
class TQZList : public TList {
 public:
  ~TQZList() override { Clear(); }
  int32_t Add(std::unique_ptr<TObject> aItem) { return TList::Add(aItem.release()); }
  std::unique_ptr<TObject> Extract(int32_t aIndex);
  void Clear() override;

 private:
  // Removing an entry of an owning list without taking its object would lose the object.
  using TList::Delete;
  using TList::SetItems;
};

// A failure that concerns a map location.
class ELocError : public Exception {
 public:
  [[gnu::always_inline]] ELocError(const std::string& Msg, TQZPoint aLoc) : Exception(Msg), Loc(aLoc) {}
  const char* ClassName() const override { return "ELocError"; }
  TQZPoint Loc;
};
