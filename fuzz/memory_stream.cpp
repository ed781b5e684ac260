// Typed reads of the binary stream over arbitrary bytes: a read never goes past the end, copies
// exactly the bytes that remain, and leaves the stream as a reader expects.
// needs: QZ_CommonClasses.cpp
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "QZ_CommonClasses.h"


template <class T>
static void ReadNumber(TQZMemoryStream& s, const std::string& content) {
  const int64_t before = s.Position();
  const int64_t left = before < s.Size() ? s.Size() - before : 0;
  T v;
  std::memset(&v, 0xA5, sizeof v);
  T old = v;
  const int32_t n = s.Read(v);
  const int64_t want = left < static_cast<int64_t>(sizeof(T)) ? left : static_cast<int64_t>(sizeof(T));
  FUZZ_CHECK(n == want);
  FUZZ_CHECK(s.Position() == before + n);
  // The bytes copied are the stream's; the bytes not reached keep what the variable held.
  if (n > 0) FUZZ_CHECK(std::memcmp(&v, content.data() + before, static_cast<size_t>(n)) == 0);
  FUZZ_CHECK(std::memcmp(reinterpret_cast<const char*>(&v) + n, reinterpret_cast<const char*>(&old) + n,
                    sizeof(T) - static_cast<size_t>(n)) == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string content = in.ConsumeRandomLengthString(4096);
  TQZMemoryStream s;
  s.WriteAsText(content);
  FUZZ_CHECK(s.Position() == 0);
  FUZZ_CHECK(s.Size() == static_cast<int64_t>(content.size()));
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: ReadNumber<int32_t>(s, content); break;
      case 1: ReadNumber<uint32_t>(s, content); break;
      case 2: ReadNumber<uint16_t>(s, content); break;
      case 3: ReadNumber<uint8_t>(s, content); break;
      case 4: ReadNumber<int8_t>(s, content); break;
      case 5: ReadNumber<float>(s, content); break;
      case 6: {
        const int64_t before = s.Position();
        std::string v = "stale";
        s.Read(v);
        FUZZ_CHECK(s.Position() <= s.Size() || s.Position() == before);
        if (before + 2 <= s.Size()) {
          uint16_t count;
          std::memcpy(&count, content.data() + before, 2);
          const int64_t avail = s.Size() - before - 2;
          // A complete string is exact; a cut one holds the bytes that were there.
          FUZZ_CHECK(static_cast<int64_t>(v.size()) == (count <= avail ? count : avail));
          FUZZ_CHECK(v == content.substr(static_cast<size_t>(before) + 2, v.size()));
        }
        break;
      }
      case 7: {
        bool b = false;
        s.Read(b);
        break;
      }
      case 8: s.SetPosition(in.ConsumeIntegralInRange<int64_t>(-4, static_cast<int64_t>(content.size()) + 4)); break;
      case 9: {
        const int64_t before = s.Position();
        FUZZ_CHECK(s.ReadAsText() == content);
        FUZZ_CHECK(s.Position() == before);
        break;
      }
    }
  }
  return 0;
}
