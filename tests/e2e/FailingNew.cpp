// Preloaded into the server by the end-to-end tests: makes one allocation of operator new fail
// as if memory had run out. QZ_FAIL_NEW_SIZE names the size of the allocation that fails, the
// first one of exactly that many bytes, or with QZ_FAIL_NEW_AT_LEAST=1 the first one of at
// least that many; QZ_FAIL_NEW_WITH=length_error raises a std::length_error there instead, as
// a failure of the C++ library other than memory. Every other allocation goes on as the
// library's own operator new would.
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {
std::size_t fFailSize = 0;  // 0: nothing fails
bool fAtLeast = false;
bool fLengthError = false;

[[gnu::constructor]] void ReadSettings() {
  if (const char* size = std::getenv("QZ_FAIL_NEW_SIZE")) fFailSize = std::strtoull(size, nullptr, 10);
  if (const char* atLeast = std::getenv("QZ_FAIL_NEW_AT_LEAST")) fAtLeast = std::strcmp(atLeast, "1") == 0;
  if (const char* with = std::getenv("QZ_FAIL_NEW_WITH")) fLengthError = std::strcmp(with, "length_error") == 0;
}
}  // namespace

void* operator new(std::size_t aSize) {
  for (;;) {
    const bool fail = fFailSize != 0 && (aSize == fFailSize || (fAtLeast && aSize > fFailSize));
    if (fail) {
      fFailSize = 0;
      if (fLengthError) throw std::length_error("Injected length error");
    }
    // As the library does when malloc finds no memory: ask the new handler, else raise.
    if (void* p = fail ? nullptr : std::malloc(aSize == 0 ? 1 : aSize)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}
