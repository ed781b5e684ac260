// Loading the three point lists from arbitrary bytes: a load either fails with a range error
// and leaves the list as it was, or leaves a list whose storage is exactly its count and whose
// save starts with the bytes the load read. The list operations then run on what was loaded.
// needs: QZ_CommonClasses.cpp
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "Platform/Exceptions.h"
#include "QZ_CommonClasses.h"
#include "QZ_Utils.h"

namespace {
std::string Saved(const auto& aList) {
  TQZMemoryStream s;
  aList.SaveToStream(s);
  return s.ReadAsText();
}

// What the load read is the stream's own bytes, so a save gives them back first.
void CheckSaveMatches(const std::string& aSaved, const std::string& aInput) {
  const size_t n = aSaved.size() < aInput.size() ? aSaved.size() : aInput.size();
  FUZZ_CHECK(aSaved.compare(0, n, aInput, 0, n) == 0);
}

template <class TList>
bool Load(TList& aList, const std::string& aInput) {
  const std::string before = Saved(aList);
  TQZMemoryStream s;
  s.WriteAsText(aInput);
  try {
    aList.LoadFromStream(s);
  } catch (const ERangeError&) {
    FUZZ_CHECK(Saved(aList) == before);
    return false;
  }
  FUZZ_CHECK(aList.Capacity() == aList.Count());
  CheckSaveMatches(Saved(aList), aInput);
  return true;
}

void Exercise(TQZPointList& aList) {
  TQZRect bounds;
  try {
    aList.GetBounds(bounds);
  } catch (const ERangeError&) {
  }
  TQZPoint p;
  if (aList.GetClosest({100, 100}, p)) {
    FUZZ_CHECK(aList.Contains(p));
    aList.RemoveEntry(p);
  }
  aList.Inverse();
  aList.Insert(aList.Count(), {1, 1});
  aList.Insert(0, {2, 2});
  aList.AddEntry({3, 3});
  Saved(aList);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int which = data[0] % 3;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  // A list sizes its storage to the count it reads, whatever the stream holds, and the tag sort
  // is quadratic; counts above what the input could fill are left out to keep the fuzzer's
  // memory and time bounded. Every list starts with one entry, and a count cut by the end of
  // the input keeps the upper bytes of that 1.
  int32_t count = 1;
  std::memcpy(&count, input.data(), input.size() < 4 ? input.size() : 4);
  if (count > static_cast<int64_t>(input.size())) return 0;
  SetVeskSeed(1);

  switch (which) {
    case 0: {
      TQZPointList l;
      l.AddEntry({7, 8});
      if (Load(l, input)) Exercise(l);
      break;
    }
    case 1: {
      TQZPointTagList l;
      l.AddEntry({7, 8}, 1, 2);
      if (Load(l, input)) {
        FUZZ_CHECK(static_cast<int32_t>(l.Tag.size()) == l.Count() && static_cast<int32_t>(l.Tag2.size()) == l.Count());
        l.SortByTag();
        for (int32_t i = 1; i < l.Count(); ++i) FUZZ_CHECK(l.Tag[static_cast<size_t>(i - 1)] <= l.Tag[static_cast<size_t>(i)]);
        Exercise(l);
        l.SortByTag();
        l.AddEntry({4, 4}, 9, 9);
        Saved(l);
      }
      break;
    }
    default: {
      TQZPointDirList l;
      l.AddItem(QZPointDir(7, 8, TQZDirection::dir_S));
      if (Load(l, input)) {
        TQZPointDir d;
        if (l.GetRandom(d)) FUZZ_CHECK(l.Count() > 0);
        for (int32_t i = 0; i < l.Count(); ++i) l.GetItem(i);
        l.AddItem(d);
        Saved(l);
      }
      break;
    }
  }
  return 0;
}
