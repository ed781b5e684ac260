#include "Platform/StackTrace.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "Platform/Exceptions.h"

// The build defines QZ_HAVE_LIBBACKTRACE where GCC's bundled libbacktrace is at hand.
#ifdef QZ_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace {
std::string HexAddress(const void* aAddress) {
  char text[24];
  std::snprintf(text, sizeof text, "$%016" PRIX64, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(aAddress)));
  return text;
}

#ifdef QZ_HAVE_LIBBACKTRACE
struct TLineInfo {
  bool Found = false;
  int Line = 0;
  std::string File;
};

void IgnoreError(void*, const char*, int) {}

backtrace_state* State() {
  // Reads the executable's own debug information once; libbacktrace keeps it for the process.
  static backtrace_state* state = backtrace_create_state(nullptr, 0, IgnoreError, nullptr);
  return state;
}

// Called once per inlining level, innermost first: the last call names the function that the
// code address really lies in, which is the line a reader looks for (the raise, not the body of
// an inlined constructor or helper).
int TakeOutermostLine(void* aData, uintptr_t, const char* aFileName, int aLine, const char*) {
  auto* info = static_cast<TLineInfo*>(aData);
  if (!aFileName) return 0;
  info->Found = true;
  info->Line = aLine;
  const std::string path = aFileName;
  const size_t slash = path.rfind('/');
  info->File = slash == std::string::npos ? path : path.substr(slash + 1);
  return 0;
}
#endif
}  // namespace

std::string BackTraceStr(const void* aAddress) {
  std::string text = "  " + HexAddress(aAddress);
#ifdef QZ_HAVE_LIBBACKTRACE
  if (backtrace_state* state = State()) {
    TLineInfo info;
    // Every recorded address is a return address: the call it returns from lies one byte
    // before it, and that is the line to name.
    const uintptr_t pc = reinterpret_cast<uintptr_t>(aAddress);
    if (pc > 0) backtrace_pcinfo(state, pc - 1, TakeOutermostLine, IgnoreError, &info);
    if (info.Found) text += "  line " + std::to_string(info.Line) + " of " + info.File;
  }
#endif
  return text;
}

std::string UnhandledExceptionReport(const std::string& aClassName, const std::string& aMessage,
                                     const std::vector<void*>& aFrames) {
  std::string text = "An unhandled exception occurred at " +
                     HexAddress(aFrames.empty() ? nullptr : aFrames.front()) + ":\n";
  text += aClassName + ": " + aMessage + "\n";
  for (const void* frame : aFrames) text += BackTraceStr(frame) + "\n";
  return text;
}

std::string UnhandledExceptionReport(const Exception& E) {
  return UnhandledExceptionReport(E.ClassName(), E.Message(), E.Frames());
}
