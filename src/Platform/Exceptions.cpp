#include "Platform/Exceptions.h"

#include <execinfo.h>

#include <cerrno>
#include <cstdio>
#include <new>

namespace {
constexpr size_t MAX_CALLING_FRAMES = 16;
static_assert(EOutOfMemory::MAX_FRAMES == MAX_CALLING_FRAMES + 1);

// Writes aRaiseSite and at most 16 calling frames behind it to aFrames; returns the count.
// The calling frames are those behind the raise site in the backtrace; how many frames come
// before it depends on the build (a sanitizer adds its own). Allocates nothing.
[[gnu::noinline]] size_t RecordFrames(void* aRaiseSite, void* (&aFrames)[MAX_CALLING_FRAMES + 1]) {
  void* frames[MAX_CALLING_FRAMES + 8];
  const int n = backtrace(frames, MAX_CALLING_FRAMES + 8);
  int first = 0;
  while (first < n && frames[first] != aRaiseSite) ++first;
  size_t count = 0;
  aFrames[count++] = aRaiseSite;
  for (int i = first + 1; i < n && count <= MAX_CALLING_FRAMES; ++i) aFrames[count++] = frames[i];
  return count;
}

// Called by operator new when an allocation fails. Its caller, inside operator new, is the
// raise site; the frames behind it name the allocating code.
[[gnu::noinline]] void RaiseOutOfMemory() { throw EOutOfMemory(__builtin_return_address(0)); }
}  // namespace

Exception::Exception(std::string aMessage) : FMessage(std::move(aMessage)) {
  // Derived constructors are inlined into the raising code, so this constructor returns
  // straight to the raise site.
  void* frames[MAX_CALLING_FRAMES + 1];
  const size_t count = RecordFrames(__builtin_return_address(0), frames);
  FFrames.assign(frames, frames + count);
}

EOutOfMemory::EOutOfMemory(void* aRaiseSite) : FCount(RecordFrames(aRaiseSite, FFrames)) {}

void InstallOutOfMemoryHandler() {
  // glibc loads its unwinder on the first backtrace; that must not wait for a failed
  // allocation, when there may be no memory left to load it with.
  void* warmUp[1];
  backtrace(warmUp, 1);
  std::set_new_handler(RaiseOutOfMemory);
}

std::string AssertionText(std::string_view aText, const char* aFile, int aLine) {
  std::string text(aText.substr(0, 255));
  if (text.empty()) text = "Assertion failed";
  char line[32];
  std::snprintf(line, sizeof line, "%d", aLine);
  return text + " (" + aFile + ", line " + line + ")";
}

std::string InOutErrorText(int aErrno) {
  switch (aErrno) {
    case ENOENT:
    case ENOTDIR:
      return "File not found";
    case EACCES:
    case EPERM:
    case EROFS:
      return "Access denied";
    case ENOSPC:
    case EDQUOT:
      return "Disk Full";
    case EMFILE:
    case ENFILE:
      return "Too many open files";
    case EISDIR:
      return "Access denied";
    default:
      return "I/O error " + std::to_string(aErrno);
  }
}

