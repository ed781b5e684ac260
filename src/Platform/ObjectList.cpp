/*
 * Holds object pointers in order; indexed access passes CheckIndex before touching the list, and
 * removing an item does not destroy its object.
 */
#include "Platform/ObjectList.h"

#include <algorithm>
#include <string>

void TList::CheckIndex(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) throw EListError("List index (" + std::to_string(aIndex) + ") out of bounds");
}

TObject* TList::Items(int32_t aIndex) const {
  CheckIndex(aIndex);
  return FList[static_cast<size_t>(aIndex)];
}

void TList::SetItems(int32_t aIndex, TObject* aItem) {
  CheckIndex(aIndex);
  FList[static_cast<size_t>(aIndex)] = aItem;
}

int32_t TList::Add(TObject* aItem) {
  FList.push_back(aItem);
  return Count() - 1;
}

// Later items move down by one, so indexes held for them go stale.
void TList::Delete(int32_t aIndex) {
  CheckIndex(aIndex);
  FList.erase(FList.begin() + aIndex);
}

// Compares addresses, not contents; the first duplicate wins.
int32_t TList::IndexOf(const TObject* aItem) const {
  const auto it = std::find(FList.begin(), FList.end(), aItem);
  return it == FList.end() ? -1 : static_cast<int32_t>(it - FList.begin());
}
