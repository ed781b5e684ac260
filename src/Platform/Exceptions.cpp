#include "Platform/Exceptions.h"

#include <execinfo.h>

#include <cerrno>
#include <cstdio>

namespace {
constexpr int MAX_CALLING_FRAMES = 16;
}

Exception::Exception(std::string aMessage) : FMessage(std::move(aMessage)) {
  // Frame 0 is this constructor and frame 1 the constructor of the derived class or the
  // raising helper; what the report wants starts at the raise site.
  void* frames[MAX_CALLING_FRAMES + 4];
  int n = backtrace(frames, MAX_CALLING_FRAMES + 4);
  int skip = n > 2 ? 2 : n;
  for (int i = skip; i < n && static_cast<int>(FFrames.size()) < MAX_CALLING_FRAMES + 1; ++i)
    FFrames.push_back(frames[i]);
}

void RaiseAssertion(std::string_view aText, const char* aFile, int aLine) {
  std::string text(aText.substr(0, 255));
  if (text.empty()) text = "Assertion failed";
  char line[32];
  std::snprintf(line, sizeof line, "%d", aLine);
  throw EAssertionFailed(text + " (" + aFile + ", line " + line + ")");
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

void RaiseInOutError(int aErrno) { throw EInOutError(InOutErrorText(aErrno)); }
