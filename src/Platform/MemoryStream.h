// A growable in-memory byte stream with a size and a current position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class TMemoryStream {
 public:
  TMemoryStream() = default;
  virtual ~TMemoryStream() = default;

  int64_t Size() const { return static_cast<int64_t>(FData.size()); }
  int64_t Position() const { return FPosition; }
  void SetPosition(int64_t aPosition) { FPosition = aPosition < 0 ? 0 : aPosition; }
  // Grows with zero bytes or cuts; the position is kept within the new size.
  void SetSize(int64_t aSize);
  const uint8_t* Memory() const { return FData.data(); }
  uint8_t* Memory() { return FData.data(); }

  // Writes at the position, growing the stream as needed; returns aCount.
  int32_t Write(const void* aBuffer, int32_t aCount);
  // Copies at most aCount bytes from the position; returns the bytes copied (0 at the end).
  int32_t Read(void* aBuffer, int32_t aCount);
  void Clear();

 private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};
