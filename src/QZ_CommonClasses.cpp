/*
 * Turns values, a game description and lists of map points into packed bytes and back, and keeps
 * the point lists in order. The stream's typed reads and writes pass raw bytes to the base memory
 * stream, and the game description and the lists save themselves through them, so each load must
 * take its fields in the order its save wrote them. The lists treat storage size as capacity and
 * keep a separate count of the entries in use; shared templates grow, save, load and close gaps
 * for points and tags alike. The owning list at the end ties object lifetime to its slots.
 */
#include "QZ_CommonClasses.h"

#include <algorithm>
#include <utility>

#include "Platform/Exceptions.h"
#include "Platform/Format.h"
#include "QZ_Utils.h"

void TQZMemoryStream::Write(const std::string& Value) {
  // Check before writing anything so that a refused string leaves the stream unchanged.
  const uint16_t count = RangeCheck<uint16_t>(Value.size());
  // The string "abc" takes 5 bytes on the stream: 3 and 0 for the count, then the three letters;
  // an empty string is the two count bytes alone.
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
  // The count is cut to what the stream still holds before the string is sized: a count of 10 with
  // 4 bytes left gives a 4-byte string. A position past the end would make the difference
  // negative, hence the clamp to 0.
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
  // With no byte left n is 0 and Value stays as the caller set it.
  if (n == 1) Value = b != 0;
  return n;
}
int32_t TQZMemoryStream::Read(uint16_t& Value) { return ReadRaw(&Value, 2); }
int32_t TQZMemoryStream::Read(int8_t& Value) { return ReadRaw(&Value, 1); }

void TQZMemoryStream::WriteAsText(const std::string& aText) {
  // Content longer than aText keeps its tail behind the new bytes, so ReadAsText would return that
  // tail too. The second move to 0 lets reading start at the first byte.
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
  // The string is consumed from the stream whether or not it matches.
  Read(s);
  if (s != Value) Assert(false, "TQZMemoryStream.Read <> Value: " + Value, "QZ_CommonClasses.cpp", __LINE__);
}

void TMPGameInfo::LoadFromText(const std::string& aText) {
  TQZMemoryStream s;
  s.WriteAsText(aText);
  // Reading goes into a fresh object so that fields the text does not reach end up at their
  // defaults instead of keeping this object's former values. The order of the reads must match
  // GetAsText.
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
  // Written as a negated comparison because every ordered comparison with a NaN is false, so this
  // form turns a NaN away where GameTime < 0 would let it through. A GameTime of 0.5 is half a day
  // and shows as 12:00:00.
  if (!(GameTime >= 0) || !IsValidDateTime(GameTime)) return {};
  return FormatDateTime("hh:nn:ss", GameTime);
}

std::string TMPGameInfo::GetAsHTML() const {
  return Map + "<BR>" + GetFormattedTime() + "<BR>" + Players;
}

// Point lists and owning list.

namespace {
// The byte size of a block of aCount entries is a signed 32-bit number.
int32_t BlockSize(int32_t aCount, size_t aEntrySize) {
  // A negative count has to be refused here: -1 entries of 4 bytes give -4, which fits a signed
  // 32-bit number and would pass the check below.
  if (aCount < 0) throw ERangeError();
  return RangeCheck<int32_t>(int64_t(aCount) * int64_t(aEntrySize));
}

// Appends make room 32 entries at a time.
template <class T>
void GrowFor(std::vector<T>& aItems, int32_t aCount) {
  // Called with the index about to be filled. An empty list goes from 0 to 32 entries, and adding
  // the 33rd (aCount 32, size 32) makes it 64.
  if (aCount >= static_cast<int32_t>(aItems.size())) aItems.resize(static_cast<size_t>(CheckedAdd(aCount, 32)));
}

// Entries that aItems lacks (tags of points that came through Insert) are written as zeros.
template <class T>
void WriteBlock(TQZMemoryStream& aStream, const std::vector<T>& aItems, int32_t aCount) {
  // Checks the whole block before any of it is written. With aCount 5 and 3 stored tags of 4
  // bytes, 12 bytes come from aItems and 8 zero bytes follow.
  BlockSize(aCount, sizeof(T));
  if (aCount <= 0) return;
  const int32_t stored = std::min(aCount, static_cast<int32_t>(aItems.size()));
  if (stored > 0) aStream.TMemoryStream::Write(aItems.data(), BlockSize(stored, sizeof(T)));
  if (stored < aCount) {
    const std::vector<T> zeros(static_cast<size_t>(aCount - stored));
    aStream.TMemoryStream::Write(zeros.data(), BlockSize(aCount - stored, sizeof(T)));
  }
}

// Copies straight into the vector's storage, so aItems must already hold at least aCount entries.
// Entries the stream does not reach keep their former values.
template <class T>
void ReadBlock(TQZMemoryStream& aStream, std::vector<T>& aItems, int32_t aCount) {
  if (aCount > 0) aStream.TMemoryStream::Read(aItems.data(), BlockSize(aCount, sizeof(T)));
}

template <class T>
void WriteCounted(TQZMemoryStream& aStream, const std::vector<T>& aItems, int32_t aCount) {
  // Checked ahead of the count, so a list too large to save leaves the stream untouched.
  BlockSize(aCount, sizeof(T));
  aStream.Write(aCount);
  WriteBlock(aStream, aItems, aCount);
}

// The count is read over the one the list holds, so that bytes the stream lacks keep it; it is
// checked before the storage is sized, so a bad count changes nothing and allocates nothing.
template <class T>
void ReadCounted(TQZMemoryStream& aStream, std::vector<T>& aItems, int32_t& aCount) {
  int32_t count = aCount;
  aStream.Read(count);
  BlockSize(count, sizeof(T));
  aItems.resize(static_cast<size_t>(count));
  // Capacity() reports the vector's size, which the resize has already set to the count; this only
  // asks for the surplus memory back. The next append therefore grows the storage again.
  aItems.shrink_to_fit();
  aCount = count;
  ReadBlock(aStream, aItems, aCount);
}

// Moves the entries after aIndex, up to aCount - 1, one place down.
template <class T>
void CloseGap(std::vector<T>& aItems, int32_t aIndex, int32_t aCount) {
  // The ranges overlap, which std::copy allows because the destination starts before the source.
  // Removing index 1 of 5 moves entries 2, 3 and 4 to 1, 2 and 3; slot 4 keeps its old value and
  // becomes spare once the caller lowers its count.
  std::copy(aItems.begin() + aIndex + 1, aItems.begin() + aCount, aItems.begin() + aIndex);
}
}  // namespace

void TQZPointList::AddEntry(TQZPoint aLoc) {
  GrowFor(FItems, FCount);
  FItems[static_cast<size_t>(FCount)] = aLoc;
  ++FCount;
}

int32_t TQZPointList::RemoveEntry(TQZPoint aLoc) {
  int32_t found = -1;
  // The scan does not stop at a match, so found ends as the last one.
  for (int32_t i = 0; i < FCount; ++i)
    if (QZSamePoint(FItems[static_cast<size_t>(i)], aLoc)) found = i;
  if (found == -1) return -1;
  CloseGap(FItems, found, FCount);
  --FCount;
  return found;
}

void TQZPointList::Insert(int32_t ID, TQZPoint aLoc) {
  QZ_ASSERT(ID >= 0 && ID <= FCount, "");
  GrowFor(FItems, FCount);
  // Copies from the end so that no entry is overwritten before it has moved; GrowFor has made sure
  // that slot FCount exists. Inserting at 1 among 3 entries moves entry 2 to 3, then entry 1 to 2.
  // With ID equal to FCount nothing moves.
  std::copy_backward(FItems.begin() + ID, FItems.begin() + FCount, FItems.begin() + FCount + 1);
  FItems[static_cast<size_t>(ID)] = aLoc;
  ++FCount;
}

bool TQZPointList::GetRandom(TQZPoint& Point) const {
  if (FCount == 0) return false;
  Point = FItems[static_cast<size_t>(VeskRandom(FCount))];
  return true;
}

bool TQZPointList::GetClosest(TQZPoint aLoc, TQZPoint& Point) const {
  if (FCount == 0) return false;
  Point = FItems[0];
  // The strict comparison lets an earlier point stand against a later one at the same distance.
  for (int32_t i = 1; i < FCount; ++i)
    if (GetLength(FItems[static_cast<size_t>(i)], aLoc) < GetLength(Point, aLoc)) Point = FItems[static_cast<size_t>(i)];
  return true;
}

bool TQZPointList::Contains(TQZPoint aLoc) const {
  for (int32_t i = 0; i < FCount; ++i)
    if (QZSamePoint(FItems[static_cast<size_t>(i)], aLoc)) return true;
  return false;
}

TQZPoint TQZPointList::GetPoint(int32_t aIndex) const {
  // A list that was empty and got one point has a capacity of 32, so index 5 returns a spare entry
  // rather than raising.
  if (aIndex < 0 || aIndex >= Capacity()) throw ERangeError();
  return FItems[static_cast<size_t>(aIndex)];
}

void TQZPointList::SetPoint(int32_t aIndex, TQZPoint aValue) {
  if (aIndex < 0 || aIndex >= Capacity()) throw ERangeError();
  FItems[static_cast<size_t>(aIndex)] = aValue;
}

void TQZPointList::Inverse() {
  // Half the count is enough, as each step settles both ends: of 5 points, 0 swaps with 4 and 1
  // with 3, and the middle one stays.
  for (int32_t i = 0; i < FCount / 2; ++i)
    QZSwapPoints(FItems[static_cast<size_t>(i)], FItems[static_cast<size_t>(FCount - 1 - i)]);
}

bool TQZPointList::GetBounds(TQZRect& Bounds) const {
  if (FCount == 0) return false;
  // The first point seeds all four sides, so points (3,9) and (7,2) give Left 3, Top 2, Right 7,
  // Bottom 9. Bounds is filled as the scan goes, and a range error midway leaves it partly
  // updated.
  Bounds.Left = Bounds.Right = RangeCheck<int16_t>(FItems[0].X);
  Bounds.Top = Bounds.Bottom = RangeCheck<int16_t>(FItems[0].Y);
  for (int32_t i = 1; i < FCount; ++i) {
    const TQZPoint p = FItems[static_cast<size_t>(i)];
    if (p.X < Bounds.Left) Bounds.Left = RangeCheck<int16_t>(p.X);
    if (p.Y < Bounds.Top) Bounds.Top = RangeCheck<int16_t>(p.Y);
    if (p.X > Bounds.Right) Bounds.Right = RangeCheck<int16_t>(p.X);
    if (p.Y > Bounds.Bottom) Bounds.Bottom = RangeCheck<int16_t>(p.Y);
  }
  return true;
}

void TQZPointList::SaveToStream(TQZMemoryStream& SaveStream) const { WriteCounted(SaveStream, FItems, FCount); }

void TQZPointList::LoadFromStream(TQZMemoryStream& LoadStream) { ReadCounted(LoadStream, FItems, FCount); }

void TQZPointTagList::AddEntry(TQZPoint aLoc, uint32_t aTag, uint32_t aTag2) {
  TQZPointList::AddEntry(aLoc);
  // FCount already includes the new point here, so its tags belong at FCount - 1.
  GrowFor(Tag, FCount);
  GrowFor(Tag2, FCount);
  Tag[static_cast<size_t>(FCount - 1)] = aTag;
  Tag2[static_cast<size_t>(FCount - 1)] = aTag2;
}

void TQZPointTagList::CoverEveryPoint() {
  for (std::vector<uint32_t>* tags : {&Tag, &Tag2})
    if (static_cast<int32_t>(tags->size()) < FCount) tags->resize(static_cast<size_t>(FCount));
}

int32_t TQZPointTagList::RemoveEntry(TQZPoint aLoc) {
  // Must come before the point is removed, while FCount still counts it, so that the tag arrays
  // reach the end of the range CloseGap moves.
  CoverEveryPoint();
  const int32_t i = TQZPointList::RemoveEntry(aLoc);
  // The base call has lowered FCount, so FCount + 1 is the former count. An index equal to FCount
  // means the last point went and no tag has to move.
  if (i != -1 && i != FCount) {
    CloseGap(Tag, i, FCount + 1);
    CloseGap(Tag2, i, FCount + 1);
  }
  return i;
}

void TQZPointTagList::SortByTag() {
  CoverEveryPoint();
  // After each pass slot i holds the smallest tag of those from i on: tags 3, 1, 2 become 1, 3, 2
  // and then 1, 2, 3. The point and both tags are exchanged together to stay at one index.
  for (int32_t i = 0; i < FCount; ++i)
    for (int32_t k = i + 1; k < FCount; ++k)
      if (Tag[static_cast<size_t>(k)] < Tag[static_cast<size_t>(i)]) {
        QZSwapPoints(FItems[static_cast<size_t>(i)], FItems[static_cast<size_t>(k)]);
        QZSwapInt(Tag[static_cast<size_t>(i)], Tag[static_cast<size_t>(k)]);
        QZSwapInt(Tag2[static_cast<size_t>(i)], Tag2[static_cast<size_t>(k)]);
      }
}

void TQZPointTagList::SaveToStream(TQZMemoryStream& SaveStream) const {
  TQZPointList::SaveToStream(SaveStream);
  // The tag blocks carry no count of their own; loading sizes them by the point count. Three
  // points take 4 + 12 + 12 + 12 = 40 bytes.
  WriteBlock(SaveStream, Tag, FCount);
  WriteBlock(SaveStream, Tag2, FCount);
}

void TQZPointTagList::LoadFromStream(TQZMemoryStream& LoadStream) {
  // Has to come first, as it sets FCount for the tag arrays. If it raises on a bad count, the tags
  // are still untouched.
  TQZPointList::LoadFromStream(LoadStream);
  Tag.resize(static_cast<size_t>(FCount));
  Tag2.resize(static_cast<size_t>(FCount));
  Tag.shrink_to_fit();
  Tag2.shrink_to_fit();
  ReadBlock(LoadStream, Tag, FCount);
  ReadBlock(LoadStream, Tag2, FCount);
}

void TQZPointDirList::AddItem(TQZPointDir aLoc) {
  GrowFor(FItems, FCount);
  FItems[static_cast<size_t>(FCount)] = aLoc;
  ++FCount;
}

TQZPointDir TQZPointDirList::GetItem(int32_t aIndex) const {
  // Checked against the count, unlike TQZPointList::GetPoint, so spare entries cannot be read.
  QZ_ASSERT(aIndex >= 0 && aIndex < FCount, "");
  return FItems[static_cast<size_t>(aIndex)];
}

bool TQZPointDirList::GetRandom(TQZPointDir& Point) const {
  // Returns before VeskRandom is called, so an empty list makes no draw.
  if (FCount == 0) return false;
  Point = FItems[static_cast<size_t>(VeskRandom(FCount))];
  return true;
}

void TQZPointDirList::SaveToStream(TQZMemoryStream& SaveStream) const { WriteCounted(SaveStream, FItems, FCount); }

void TQZPointDirList::LoadFromStream(TQZMemoryStream& LoadStream) { ReadCounted(LoadStream, FItems, FCount); }

std::unique_ptr<TObject> TQZList::Extract(int32_t aIndex) {
  // The object is taken before its slot is deleted, since afterwards the index no longer leads to
  // it. The caller owns it from here on.
  std::unique_ptr<TObject> item(Items(aIndex));
  TList::Delete(aIndex);
  return item;
}

void TQZList::Clear() {
  // Each slot is set to null before its object is destroyed, so a destructor that looks at the
  // list does not find a pointer to the object being freed. Slots that are already null pass
  // through harmlessly.
  for (TObject*& item : FList) std::unique_ptr<TObject>(std::exchange(item, nullptr)).reset();
  TList::Clear();
}
