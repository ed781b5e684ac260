/*
 * Pins down the behaviour of the point lists and of the owning object list: order, growth, random
 * picks, stream layout and failures. Small helpers turn a list into a plain vector or its saved
 * bytes, so that whole states can be compared at once. Stream tests feed bytes back through
 * LoadFromStream, including cut and oversized input. Random tests seed the generator, predict the
 * draw, then seed it again with the same value before calling the list.
 */
#include <gtest/gtest.h>

#include <vector>

#include "FailureText.h"
#include "Platform/Exceptions.h"
#include "QZ_CommonClasses.h"
#include "QZ_PointsPrint.h"
#include "QZ_Utils.h"

namespace {
using Points = std::vector<TQZPoint>;

Points Content(const TQZPointList& aList) {
  Points p;
  // Stops at Count, because GetPoint would also return spare entries behind the last point.
  for (int32_t i = 0; i < aList.Count(); ++i) p.push_back(aList.GetPoint(i));
  return p;
}

void Fill(TQZPointList& aList, const Points& aPoints) {
  // Clear keeps the storage, so a list filled repeatedly does not start again from zero capacity.
  aList.Clear();
  for (TQZPoint p : aPoints) aList.AddEntry(p);
}

// Generic because point lists, tag lists and directed lists are all saved through it.
std::string Saved(const auto& aList) {
  TQZMemoryStream s;
  aList.SaveToStream(s);
  return s.ReadAsText();
}

TQZMemoryStream StreamOf(const std::string& aBytes) {
  TQZMemoryStream s;
  // Adds no length prefix and leaves the position at the start, so the stream can be loaded from
  // straight away.
  s.WriteAsText(aBytes);
  return s;
}

std::string Bytes(std::initializer_list<int> aBytes) {
  std::string s;
  // Appending one char at a time keeps zero bytes, and the cast admits values above 127.
  for (int b : aBytes) s += static_cast<char>(b);
  return s;
}
}  // namespace

TEST(PointLists, RemoveEntryTakesTheLastMatch) {
  TQZPointList l;
  Fill(l, {{1, 2}, {3, 4}, {1, 2}});
  // The same point stands at 0 and 2; the search must report 2, so the earlier one keeps its
  // place.
  EXPECT_EQ(l.RemoveEntry({1, 2}), 2);
  EXPECT_EQ(Content(l), (Points{{1, 2}, {3, 4}}));
  EXPECT_EQ(l.RemoveEntry({9, 9}), -1);
  EXPECT_EQ(Content(l), (Points{{1, 2}, {3, 4}}));
  EXPECT_EQ(l.RemoveEntry({1, 2}), 0);
  EXPECT_EQ(Content(l), (Points{{3, 4}}));
  EXPECT_TRUE(l.Contains({3, 4}));
  EXPECT_FALSE(l.Contains({1, 2}));
}

TEST(PointLists, InsertAndGrowth) {
  TQZPointList l;
  l.Insert(0, {5, 5});
  EXPECT_EQ(Content(l), (Points{{5, 5}}));
  EXPECT_EQ(l.Capacity(), 32);
  l.Insert(0, {1, 1});
  l.Insert(1, {3, 3});
  // An index equal to Count is valid and appends: three points are present here, so 3 is the end.
  l.Insert(3, {7, 7});
  EXPECT_EQ(Content(l), (Points{{1, 1}, {3, 3}, {5, 5}, {7, 7}}));

  // Clear keeps the storage and what it held; Insert at Count appends over the spare entry.
  l.Clear();
  EXPECT_EQ(l.Capacity(), 32);
  EXPECT_EQ(l.GetPoint(1), (TQZPoint{3, 3}));
  l.Insert(0, {8, 8});
  l.Insert(1, {9, 9});
  EXPECT_EQ(Content(l), (Points{{8, 8}, {9, 9}}));
  // Inserting at the end moves nothing, so entry 2 still holds what was stored before Clear.
  EXPECT_EQ(l.GetPoint(2), (TQZPoint{5, 5}));

  // With two points the valid indexes are 0 to 2. The text is matched by its beginning alone, so
  // the source line number may change.
  for (int32_t id : {-1, 3}) {
    EXPECT_EQ(AssertionText([&] { l.Insert(id, {0, 0}); }).rfind("Assertion failed (QZ_CommonClasses.cpp, line ", 0), 0u);
    EXPECT_EQ(Content(l), (Points{{8, 8}, {9, 9}}));
  }

  TQZPointList grown;
  const int capacities[] = {32, 64, 96};
  for (int i = 1; i <= 96; ++i) {
    grown.AddEntry({uint16_t(i), 0});
    // Storage grows in steps of 32: for i = 32 the index is 31 / 32 = 0, giving 32, and for i = 33
    // it is 1, giving 64.
    EXPECT_EQ(grown.Capacity(), capacities[(i - 1) / 32]) << i;
  }
  grown.Insert(96, {0, 0});
  EXPECT_EQ(grown.Capacity(), 128);
}

// GetPoint and SetPoint are bounded by Capacity, not Count. After one AddEntry the storage has 32
// entries, so index 31 works without changing Count, while 32 fails. A new list has no storage, so
// even 0 fails.
TEST(PointLists, IndexedAccessIsCheckedAgainstTheStorage) {
  TQZPointList l;
  EXPECT_THROW(l.GetPoint(0), ERangeError);
  l.AddEntry({1, 2});
  l.SetPoint(31, {4, 4});
  EXPECT_EQ(l.GetPoint(31), (TQZPoint{4, 4}));
  EXPECT_EQ(l.Count(), 1);
  EXPECT_THROW(l.GetPoint(32), ERangeError);
  EXPECT_THROW(l.GetPoint(-1), ERangeError);
  EXPECT_THROW(l.SetPoint(32, {0, 0}), ERangeError);
}

TEST(PointLists, ClosestRandomInverseAndBounds) {
  TQZPointList l;
  TQZPoint p{42, 42};
  TQZRect bounds{1, 2, 3, 4};
  SetVeskSeed(7);
  EXPECT_FALSE(l.GetClosest({0, 0}, p));
  EXPECT_FALSE(l.GetRandom(p));
  EXPECT_FALSE(l.GetBounds(bounds));
  EXPECT_EQ(p, (TQZPoint{42, 42}));
  EXPECT_EQ(bounds, (TQZRect{1, 2, 3, 4}));
  // An empty list must not draw a number, as that would move the seed and change later random
  // results.
  EXPECT_EQ(GetVeskSeed(), 7);

  Fill(l, {{0, 3}, {3, 0}, {9, 9}});
  EXPECT_TRUE(l.GetClosest({0, 0}, p));
  // Both (0,3) and (3,0) are 3 away; the earlier entry wins a tie.
  EXPECT_EQ(p, (TQZPoint{0, 3}));
  EXPECT_TRUE(l.GetClosest({8, 8}, p));
  EXPECT_EQ(p, (TQZPoint{9, 9}));
  // Distances are compared as singles: 60000 and sqrt(60000^2 - 7) are both 60000 there, so
  // the first of the two wins although the other is nearer.
  for (const Points& tie : {Points{{60000, 0}, {58603, 12872}}, Points{{58603, 12872}, {60000, 0}}}) {
    Fill(l, tie);
    EXPECT_TRUE(l.GetClosest({0, 0}, p));
    EXPECT_EQ(p, tie[0]);
  }
  Fill(l, {{0, 3}, {3, 0}, {9, 9}});

  for (int i = 0; i < 5; ++i) {
    SetVeskSeed(100 + i);
    // GetRandom must take one draw over Count, so a draw of VeskRandom(3) from the same seed names
    // the expected index.
    const int32_t index = VeskRandom(3);
    SetVeskSeed(100 + i);
    EXPECT_TRUE(l.GetRandom(p));
    EXPECT_EQ(p, l.GetPoint(index));
  }

  // Covers no points, one point, an even count and an odd count, where the middle point stays in
  // place.
  const struct {
    Points before, after;
  } inversions[] = {
      {{}, {}},
      {{{1, 1}}, {{1, 1}}},
      {{{1, 1}, {2, 2}}, {{2, 2}, {1, 1}}},
      {{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}, {{5, 5}, {4, 4}, {3, 3}, {2, 2}, {1, 1}}},
  };
  for (const auto& c : inversions) {
    Fill(l, c.before);
    l.Inverse();
    EXPECT_EQ(Content(l), c.after);
  }

  Fill(l, {{5, 7}});
  EXPECT_TRUE(l.GetBounds(bounds));
  // The bounds are inclusive: a single point gives equal left and right, and equal top and bottom.
  EXPECT_EQ(bounds, (TQZRect{5, 7, 5, 7}));
  Fill(l, {{5, 7}, {2, 9}, {8, 1}, {3, 3}});
  EXPECT_TRUE(l.GetBounds(bounds));
  EXPECT_EQ(bounds, (TQZRect{2, 1, 8, 9}));
  // Points hold coordinates up to 65535, but bounds accept them up to 32767. Each axis is tried,
  // and the excess must raise an error rather than wrap.
  for (const Points& far : {Points{{32768, 0}}, Points{{1, 1}, {0, 40000}}}) {
    Fill(l, far);
    EXPECT_THROW(l.GetBounds(bounds), ERangeError);
  }
  Fill(l, {{32767, 32767}, {0, 0}});
  EXPECT_TRUE(l.GetBounds(bounds));
  EXPECT_EQ(bounds, (TQZRect{0, 0, 32767, 32767}));
}

TEST(PointLists, TagsFollowTheirPoints) {
  TQZPointTagList l;
  const TQZPoint A{1, 1}, B{2, 2}, C{3, 3};
  l.AddEntry(A, 2, 20);
  l.AddEntry(B, 2, 21);
  l.AddEntry(C, 1, 22);
  // The tag arrays do not match the point storage of 32: they have 33 entries here, and 65 once 33
  // points have been added.
  EXPECT_EQ(l.Tag.size(), 33u);
  EXPECT_EQ(l.Tag2.size(), 33u);
  l.SortByTag();
  // The sort does not keep the order of equal tags. From 2, 2, 1, swapping the ends gives 1, 2, 2,
  // which leaves B ahead of A.
  EXPECT_EQ(Content(l), (Points{C, B, A}));
  EXPECT_EQ(std::vector<uint32_t>(l.Tag.begin(), l.Tag.begin() + 3), (std::vector<uint32_t>{1, 2, 2}));
  EXPECT_EQ(std::vector<uint32_t>(l.Tag2.begin(), l.Tag2.begin() + 3), (std::vector<uint32_t>{22, 21, 20}));

  EXPECT_EQ(l.RemoveEntry(C), 0);
  EXPECT_EQ(Content(l), (Points{B, A}));
  // Removing index 0 must shift both tag arrays together with the points, or B would take over the
  // tags of C.
  EXPECT_EQ(l.Tag[0], 2u);
  EXPECT_EQ(l.Tag2[0], 21u);
  EXPECT_EQ(l.Tag2[1], 20u);
  EXPECT_EQ(l.RemoveEntry(A), 1);
  EXPECT_EQ(l.RemoveEntry(A), -1);
  EXPECT_EQ(l.Tag2[0], 21u);

  l.Clear();
  for (uint32_t i = 0; i < 33; ++i) l.AddEntry({0, 0}, i, 0xFFFFFFFF - i);
  EXPECT_EQ(l.Tag.size(), 65u);
  l.SortByTag();
  EXPECT_EQ(l.Tag[32], 32u);
}

TEST(PointLists, PointsInsertedIntoATagListHaveZeroTags) {
  TQZPointTagList l;
  l.Insert(0, {1, 1});
  l.Insert(1, {2, 2});
  // The layout is the count, then the points, then every Tag, then every Tag2: 4 + 8 + 8 + 8 = 28
  // bytes.
  EXPECT_EQ(Saved(l), Bytes({2, 0, 0, 0, 1, 0, 1, 0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  l.SortByTag();
  EXPECT_EQ(Content(l), (Points{{1, 1}, {2, 2}}));
  EXPECT_EQ(l.RemoveEntry({1, 1}), 0);
  EXPECT_EQ(Content(l), (Points{{2, 2}}));
  EXPECT_EQ(l.Tag[0], 0u);

  // Tags stay at their index when the inherited Insert moves the points.
  l.AddEntry({3, 3}, 7, 70);
  l.Insert(0, {4, 4});
  EXPECT_EQ(Content(l), (Points{{4, 4}, {2, 2}, {3, 3}}));
  // The 7 and 70 were added with {3, 3} at index 1. After the insertion that index belongs to {2,
  // 2}, and {3, 3} at index 2 has zeros.
  EXPECT_EQ(Saved(l), Bytes({3, 0, 0, 0, 4, 0, 4, 0, 2, 0, 2, 0, 3, 0, 3, 0,  //
                             0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0,             //
                             0, 0, 0, 0, 70, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(PointLists, SavedLayouts) {
  TQZPointList points;
  EXPECT_EQ(Saved(points), Bytes({0, 0, 0, 0}));
  Fill(points, {{1, 2}, {3, 4}});
  EXPECT_EQ(Saved(points), Bytes({2, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0}));

  TQZPointTagList tags;
  EXPECT_EQ(Saved(tags), Bytes({0, 0, 0, 0}));
  tags.AddEntry({1, 2}, 5, 6);
  tags.AddEntry({3, 4}, 7, 8);
  EXPECT_EQ(Saved(tags), Bytes({2, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0, 0, 7, 0, 0, 0, 6, 0, 0, 0, 8, 0, 0, 0}));

  TQZPointDirList dirs;
  EXPECT_EQ(Saved(dirs), Bytes({0, 0, 0, 0}));
  dirs.AddItem(QZPointDir(10, 20, TQZDirection::dir_E));
  // A directed entry takes 5 bytes without padding: two 16-bit coordinates and one direction byte.
  EXPECT_EQ(Saved(dirs), Bytes({1, 0, 0, 0, 0x0A, 0, 0x14, 0, 3}));
  dirs.AddItem(QZPointDir(0x1234, 0xFFFF, TQZDirection::dir_NW));
  EXPECT_EQ(Saved(dirs), Bytes({2, 0, 0, 0, 0x0A, 0, 0x14, 0, 3, 0x34, 0x12, 0xFF, 0xFF, 8}));

  // Writing starts at the stream's position.
  TQZMemoryStream s;
  // Write puts a 16-bit length before the text, which accounts for the leading 2, 0 in the
  // expected bytes.
  s.Write(std::string("ab"));
  points.SaveToStream(s);
  EXPECT_EQ(s.ReadAsText(), Bytes({2, 0, 'a', 'b', 2, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0}));
}

TEST(PointLists, LoadingReplacesTheListAndSizesTheStorage) {
  TQZPointList source;
  Fill(source, {{1, 2}, {3, 4}});
  TQZPointList l;
  for (uint16_t i = 0; i < 40; ++i) l.AddEntry({i, i});
  TQZMemoryStream s = StreamOf(Saved(source));
  l.LoadFromStream(s);
  EXPECT_EQ(Content(l), (Points{{1, 2}, {3, 4}}));
  // Loading sets the storage to exactly the loaded count, dropping the 64 entries from before; the
  // next AddEntry then makes it 2 + 32 = 34.
  EXPECT_EQ(l.Capacity(), 2);
  // Four bytes of count and two points of four bytes have been read.
  EXPECT_EQ(s.Position(), 12);
  l.AddEntry({5, 6});
  EXPECT_EQ(l.Capacity(), 34);

  TQZPointTagList tags, tagsBack;
  tags.AddEntry({1, 2}, 5, 6);
  tags.AddEntry({3, 4}, 7, 8);
  TQZMemoryStream t = StreamOf(Saved(tags));
  tagsBack.LoadFromStream(t);
  EXPECT_EQ(Content(tagsBack), (Points{{1, 2}, {3, 4}}));
  EXPECT_EQ(tagsBack.Tag, (std::vector<uint32_t>{5, 7}));
  EXPECT_EQ(tagsBack.Tag2, (std::vector<uint32_t>{6, 8}));

  TQZPointDirList dirs, dirsBack;
  dirs.AddItem(QZPointDir(10, 20, TQZDirection::dir_E));
  // 200 is no named direction; it must come back unchanged, so loading does not check the value.
  dirs.AddItem(QZPointDir(7, 8, static_cast<TQZDirection>(200)));
  TQZMemoryStream d = StreamOf(Saved(dirs));
  dirsBack.LoadFromStream(d);
  ASSERT_EQ(dirsBack.Count(), 2);
  EXPECT_EQ(dirsBack.Capacity(), 2);
  EXPECT_TRUE(QZSamePointDir(dirsBack.GetItem(0), QZPointDir(10, 20, TQZDirection::dir_E)));
  EXPECT_EQ(static_cast<int>(dirsBack.GetItem(1).Dir), 200);
}

TEST(PointLists, StreamsThatEndEarlyOrHoldBadCounts) {
  // Three points announced, one present: the others are the zeros of the new storage.
  TQZPointList l;
  l.AddEntry({9, 9});
  TQZMemoryStream s = StreamOf(Bytes({3, 0, 0, 0, 1, 0, 2, 0}));
  l.LoadFromStream(s);
  EXPECT_EQ(Content(l), (Points{{1, 2}, {0, 0}, {0, 0}}));

  // A count cut by the end keeps the bytes of the count the list held.
  TQZPointList cut;
  cut.AddEntry({5, 5});
  // The single byte replaces the low byte of the held count 1, giving 2. No point bytes follow, so
  // the old first point stays.
  TQZMemoryStream c = StreamOf(Bytes({2}));
  cut.LoadFromStream(c);
  EXPECT_EQ(cut.Count(), 2);
  EXPECT_EQ(cut.Capacity(), 2);
  EXPECT_EQ(cut.GetPoint(0), (TQZPoint{5, 5}));

  // Counts that cannot be stored fail before anything changes.
  const struct {
    std::string bytes;
    bool forDirs;
  } bad[] = {
      {Bytes({0xFF, 0xFF, 0xFF, 0xFF}), false},  // -1
      {Bytes({0x00, 0x00, 0x00, 0x20}), false},  // 536,870,912 points of 4 bytes
      {Bytes({0xFF, 0xFF, 0xFF, 0x7F}), false},
      {Bytes({0x9A, 0x99, 0x99, 0x19}), true},  // 429,496,730 entries of 5 bytes
      {Bytes({0x00, 0x00, 0x00, 0x80}), true},
  };
  // The size in bytes must fit a signed 32-bit number: 536,870,912 * 4 is 2^31, one too many, and
  // 429,496,730 * 5 = 2,147,483,650 is also over. Count, storage and contents must be as before.
  for (const auto& b : bad) {
    TQZMemoryStream bs = StreamOf(b.bytes);
    if (b.forDirs) {
      TQZPointDirList d;
      d.AddItem(QZPointDir(1, 1, TQZDirection::dir_N));
      EXPECT_THROW(d.LoadFromStream(bs), ERangeError);
      EXPECT_EQ(d.Count(), 1);
      EXPECT_EQ(d.Capacity(), 32);
    } else {
      TQZPointTagList t;
      t.AddEntry({1, 1}, 3, 4);
      EXPECT_THROW(t.LoadFromStream(bs), ERangeError);
      EXPECT_EQ(Content(t), (Points{{1, 1}}));
      EXPECT_EQ(t.Capacity(), 32);
      EXPECT_EQ(t.Tag[0], 3u);
    }
  }
}

TEST(PointLists, DirectedListAccess) {
  TQZPointDirList l;
  TQZPointDir p = QZPointDir(42, 42, TQZDirection::dir_S);
  EXPECT_FALSE(l.GetRandom(p));
  EXPECT_EQ(p.Loc.X, 42);
  // GetItem is bounded by Count and fails with an assertion, unlike GetPoint, so index 0 is
  // refused on an empty list.
  for (int32_t i : {-1, 0})
    EXPECT_EQ(AssertionText([&] { l.GetItem(i); }).rfind("Assertion failed (QZ_CommonClasses.cpp, line ", 0), 0u);
  for (uint16_t i = 0; i < 33; ++i) l.AddItem(QZPointDir(i, i, TQZDirection::dir_E));
  EXPECT_EQ(l.Capacity(), 64);
  EXPECT_EQ(l.GetItem(32).Loc.X, 32);
  SetVeskSeed(5);
  const int32_t index = VeskRandom(33);
  SetVeskSeed(5);
  EXPECT_TRUE(l.GetRandom(p));
  EXPECT_TRUE(QZSamePointDir(p, l.GetItem(index)));
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.Capacity(), 64);
}

namespace {
struct TCounted : TObject {
  // Keeps a reference to the caller's counter, so the counter must outlive each object that
  // reports to it.
  explicit TCounted(int& aAlive) : FAlive(aAlive) { ++FAlive; }
  ~TCounted() override { --FAlive; }
  int& FAlive;
};
}  // namespace

TEST(OwningList, ClearAndDestructionFreeTheObjects) {
  int alive = 0;
  {
    TQZList l;
    l.Add(std::make_unique<TCounted>(alive));
    // A null entry is accepted and must not disturb Clear.
    l.Add(nullptr);
    l.Add(std::make_unique<TCounted>(alive));
    EXPECT_EQ(alive, 2);
    l.Clear();
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(l.Count(), 0);

    l.Add(std::make_unique<TCounted>(alive));
    l.Add(std::make_unique<TCounted>(alive));
    // Extract passes ownership to the caller: the list shrinks, but the object lives on and
    // survives the next Clear.
    std::unique_ptr<TObject> taken = l.Extract(0);
    EXPECT_EQ(alive, 2);
    EXPECT_EQ(l.Count(), 1);
    l.Clear();
    EXPECT_EQ(alive, 1);
    l.Add(std::move(taken));
    l.Add(std::make_unique<TCounted>(alive));
    // The scope ends with two objects still in the list, so the destructor has to free them.
    EXPECT_EQ(alive, 2);
  }
  EXPECT_EQ(alive, 0);

  TQZList l;
  try {
    l.Items(3);
    FAIL() << "no failure";
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index (3) out of bounds");
  }
  EXPECT_THROW(l.Extract(0), EListError);
}

TEST(OwningList, LocErrorCarriesItsLocation) {
  try {
    throw ELocError("Nothing to build on", {12, 7});
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "ELocError");
    EXPECT_EQ(e.Message(), "Nothing to build on");
    // The cast to a reference throws if the caught object is not an ELocError, so the location is
    // read from the real type.
    EXPECT_EQ(dynamic_cast<const ELocError&>(e).Loc, (TQZPoint{12, 7}));
    EXPECT_FALSE(e.Frames().empty());
  }
}
