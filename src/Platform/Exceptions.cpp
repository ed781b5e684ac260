#include "Platform/Exceptions.h"

#include <execinfo.h>

#include <cerrno>
#include <cstdio>

namespace {
constexpr size_t MAX_CALLING_FRAMES = 16;
}

Exception::Exception(std::string aMessage) : FMessage(std::move(aMessage)) {
  // Derived constructors are inlined into the raising code, so this constructor returns
  // straight to the raise site. The calling frames are those behind it in the backtrace; how
  // many frames come before it depends on the build (a sanitizer adds its own).
  void* const raiseSite = __builtin_return_address(0);
  void* frames[MAX_CALLING_FRAMES + 8];
  const int n = backtrace(frames, MAX_CALLING_FRAMES + 8);
  int first = 0;
  while (first < n && frames[first] != raiseSite) ++first;
  FFrames.push_back(raiseSite);
  for (int i = first + 1; i < n && FFrames.size() <= MAX_CALLING_FRAMES; ++i)
    FFrames.push_back(frames[i]);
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

