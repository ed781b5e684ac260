/*
 * Stores the bytes in one vector with a single position that Read and Write both advance, so
 * reading back what was written needs SetPosition first.
 */
#include "Platform/MemoryStream.h"

#include <cstring>

void TMemoryStream::SetSize(int64_t aSize) {
  FData.resize(static_cast<size_t>(aSize < 0 ? 0 : aSize));
  if (FPosition > Size()) FPosition = Size();
}

int32_t TMemoryStream::Write(const void* aBuffer, int32_t aCount) {
  if (aCount <= 0) return 0;
  size_t end = static_cast<size_t>(FPosition) + static_cast<size_t>(aCount);
  // The position may lie past the end; the gap becomes zeros: size 2, position 5 and 3 bytes give
  // size 8.
  if (end > FData.size()) FData.resize(end);
  std::memcpy(FData.data() + FPosition, aBuffer, static_cast<size_t>(aCount));
  FPosition = static_cast<int64_t>(end);
  return aCount;
}

int32_t TMemoryStream::Read(void* aBuffer, int32_t aCount) {
  if (aCount <= 0 || FPosition >= Size()) return 0;
  int64_t available = Size() - FPosition;
  int32_t n = available < aCount ? static_cast<int32_t>(available) : aCount;
  std::memcpy(aBuffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

void TMemoryStream::Clear() {
  FData.clear();
  FPosition = 0;
}
