// The class library's root object and its list of object pointers.
#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Exceptions.h"

// Objects that a list may hold and destroy through the base.
class TObject {
 public:
  virtual ~TObject() = default;
};

// "List index (<n>) out of bounds".
QZ_DECLARE_EXCEPTION(EListError, Exception)

// A list of object pointers in insertion order; empty entries (nullptr) are allowed. The list
// does not own what it holds: removing an entry leaves its object alone.
class TList {
 public:
  TList() = default;
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;
  virtual ~TList() = default;

  int32_t Count() const { return static_cast<int32_t>(FList.size()); }
  // An index outside 0..Count-1 raises EListError.
  TObject* Items(int32_t aIndex) const;
  void SetItems(int32_t aIndex, TObject* aItem);
  int32_t Add(TObject* aItem);
  void Delete(int32_t aIndex);
  int32_t IndexOf(const TObject* aItem) const;
  // Removes every entry.
  virtual void Clear() { FList.clear(); }

 protected:
  void CheckIndex(int32_t aIndex) const;
  std::vector<TObject*> FList;
};
