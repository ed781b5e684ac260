// The failure family: every failure the system raises is an Exception carrying a class name
// and a message, and remembers the code addresses of its raise site so that the restart
// report can print a stack trace.
#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

class Exception : public std::exception {
 public:
  // Kept out of line so that its own frame is always the first one recorded and can be
  // dropped; every derived constructor is forced inline, so the next frame is the raise site.
  [[gnu::noinline]] explicit Exception(std::string aMessage);
  ~Exception() override = default;

  virtual const char* ClassName() const { return "Exception"; }
  const std::string& Message() const { return FMessage; }
  const char* what() const noexcept override { return FMessage.c_str(); }
  // Code addresses: the raise site first, then at most 16 calling frames.
  const std::vector<void*>& Frames() const { return FFrames; }

 private:
  std::string FMessage;
  std::vector<void*> FFrames;
};

// The run-time's out-of-memory failure, raised by the handler that InstallOutOfMemoryHandler
// puts in place when an allocation fails. It is a std::bad_alloc and not an Exception: a class
// with both as bases would hold two std::exception parts, and no catch of std::exception could
// take it. Its frames are kept inside the object, since nothing may be allocated to record them.
class EOutOfMemory : public std::bad_alloc {
 public:
  static constexpr size_t MAX_FRAMES = 17;

  // Records the frames from aRaiseSite outwards.
  [[gnu::noinline]] explicit EOutOfMemory(void* aRaiseSite);

  const char* ClassName() const { return "EOutOfMemory"; }
  const char* what() const noexcept override { return "Out of memory"; }
  // Code addresses: the raise site first (inside the failed allocation), then its callers.
  std::vector<void*> Frames() const { return {FFrames, FFrames + FCount}; }

 private:
  void* FFrames[MAX_FRAMES] = {};
  size_t FCount = 0;
};

// From now on a failed allocation of operator new raises EOutOfMemory.
void InstallOutOfMemoryHandler();

#define QZ_DECLARE_EXCEPTION(Name, Parent)                                      \
  class Name : public Parent {                                                  \
   public:                                                                      \
    [[gnu::always_inline]] explicit Name(std::string aMessage)                  \
        : Parent(std::move(aMessage)) {}                                        \
    const char* ClassName() const override { return #Name; }                    \
  };

QZ_DECLARE_EXCEPTION(EAssertionFailed, Exception)
QZ_DECLARE_EXCEPTION(EInOutError, Exception)
QZ_DECLARE_EXCEPTION(EConvertError, Exception)
QZ_DECLARE_EXCEPTION(EStreamError, Exception)
QZ_DECLARE_EXCEPTION(EFOpenError, EStreamError)
QZ_DECLARE_EXCEPTION(EFCreateError, EStreamError)
QZ_DECLARE_EXCEPTION(EIntError, Exception)
QZ_DECLARE_EXCEPTION(EMathError, Exception)

class ERangeError : public EIntError {
 public:
  [[gnu::always_inline]] ERangeError() : EIntError("Range check error") {}
  const char* ClassName() const override { return "ERangeError"; }
};

class EIntOverflow : public EIntError {
 public:
  [[gnu::always_inline]] EIntOverflow() : EIntError("Arithmetic overflow") {}
  const char* ClassName() const override { return "EIntOverflow"; }
};

class EInvalidOp : public EMathError {
 public:
  [[gnu::always_inline]] EInvalidOp() : EMathError("Invalid floating point operation") {}
  const char* ClassName() const override { return "EInvalidOp"; }
};

class EZeroDivide : public EMathError {
 public:
  [[gnu::always_inline]] EZeroDivide() : EMathError("Division by zero") {}
  const char* ClassName() const override { return "EZeroDivide"; }
};

class EOverflow : public EMathError {
 public:
  [[gnu::always_inline]] EOverflow() : EMathError("Floating point overflow") {}
  const char* ClassName() const override { return "EOverflow"; }
};

// Checked narrowing: a value that does not fit the target type raises a range error.
// The helpers are forced inline so that a failure's first frame is the code that called them.
template <class T, class S>
[[gnu::always_inline]] inline T RangeCheck(S aValue) {
  static_assert(std::is_integral_v<T> && std::is_integral_v<S>);
  if (!std::in_range<T>(aValue)) throw ERangeError();
  return static_cast<T>(aValue);
}

template <class T>
[[gnu::always_inline]] inline T CheckedAdd(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) throw EIntOverflow();
  return r;
}

template <class T>
[[gnu::always_inline]] inline T CheckedSub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) throw EIntOverflow();
  return r;
}

template <class T>
[[gnu::always_inline]] inline T CheckedMul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) throw EIntOverflow();
  return r;
}

// "%s (%s, line %d)" from the check's text (cut to 255 characters, "Assertion failed" when
// empty), the source file and the line.
std::string AssertionText(std::string_view aText, const char* aFile, int aLine);

[[noreturn, gnu::always_inline]] inline void RaiseAssertion(std::string_view aText,
                                                            const char* aFile, int aLine) {
  throw EAssertionFailed(AssertionText(aText, aFile, aLine));
}

[[gnu::always_inline]] inline void Assert(bool aCondition, std::string_view aText,
                                          const char* aFile, int aLine) {
  if (!aCondition) RaiseAssertion(aText, aFile, aLine);
}

// The file part of __FILE__, so that messages name "QZ_Utils.cpp", not a build path.
constexpr const char* QZBaseName(const char* aPath) {
  const char* base = aPath;
  for (const char* p = aPath; *p; ++p)
    if (*p == '/') base = p + 1;
  return base;
}

#define QZ_ASSERT(cond, text) Assert((cond), (text), QZBaseName(__FILE__), __LINE__)

// The run-time's text for a system error number: "File not found", "Access denied", "Disk Full".
std::string InOutErrorText(int aErrno);

// Raises EInOutError with the run-time's text for a system error number.
[[noreturn, gnu::always_inline]] inline void RaiseInOutError(int aErrno) {
  throw EInOutError(InOutErrorText(aErrno));
}
