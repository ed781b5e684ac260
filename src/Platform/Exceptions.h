// The failure family: every failure the system raises is an Exception carrying a class name
// and a message, and remembers the code addresses of its raise site so that the restart
// report can print a stack trace.
#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

class Exception : public std::exception {
 public:
  explicit Exception(std::string aMessage);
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

#define QZ_DECLARE_EXCEPTION(Name, Parent)                      \
  class Name : public Parent {                                  \
   public:                                                      \
    using Parent::Parent;                                       \
    const char* ClassName() const override { return #Name; }    \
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
  ERangeError() : EIntError("Range check error") {}
  const char* ClassName() const override { return "ERangeError"; }
};

class EIntOverflow : public EIntError {
 public:
  EIntOverflow() : EIntError("Arithmetic overflow") {}
  const char* ClassName() const override { return "EIntOverflow"; }
};

class EInvalidOp : public EMathError {
 public:
  EInvalidOp() : EMathError("Invalid floating point operation") {}
  const char* ClassName() const override { return "EInvalidOp"; }
};

class EZeroDivide : public EMathError {
 public:
  EZeroDivide() : EMathError("Division by zero") {}
  const char* ClassName() const override { return "EZeroDivide"; }
};

class EOverflow : public EMathError {
 public:
  EOverflow() : EMathError("Floating point overflow") {}
  const char* ClassName() const override { return "EOverflow"; }
};

// Checked narrowing: a value that does not fit the target type raises a range error.
template <class T, class S>
T RangeCheck(S aValue) {
  static_assert(std::is_integral_v<T> && std::is_integral_v<S>);
  if (!std::in_range<T>(aValue)) throw ERangeError();
  return static_cast<T>(aValue);
}

template <class T>
T CheckedAdd(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) throw EIntOverflow();
  return r;
}

template <class T>
T CheckedSub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) throw EIntOverflow();
  return r;
}

template <class T>
T CheckedMul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) throw EIntOverflow();
  return r;
}

// Formats "%s (%s, line %d)" from the check's text (cut to 255 characters, "Assertion failed"
// when empty), the source file and the line, and raises EAssertionFailed.
[[noreturn]] void RaiseAssertion(std::string_view aText, const char* aFile, int aLine);

inline void Assert(bool aCondition, std::string_view aText, const char* aFile, int aLine) {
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

// Raises EInOutError with the run-time's text for a system error number.
[[noreturn]] void RaiseInOutError(int aErrno);
std::string InOutErrorText(int aErrno);
