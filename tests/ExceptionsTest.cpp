/*
 * Checks the exception family through what a handler of its root class can read: class name,
 * message and recorded frames. Caught runs a raising callable and copies those three into a
 * TRaised, so tests can inspect them after the exception is gone. For the frame tests, RaiseHere
 * and NarrowHere first store their own return address in gReturnAddress, which is then compared
 * with the second recorded frame. That variable is shared, so it must be read before the next such
 * raise.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Exceptions.h"

namespace {
void* gReturnAddress = nullptr;

// Must stay out of line: inlined, it would have no frame of its own, and the builtin would give
// the return address of the function around it.
template <class E>
[[gnu::noinline]] void RaiseHere() {
  gReturnAddress = __builtin_return_address(0);
  throw E();
}

// The throw happens inside RangeCheck, yet the test expects this function's return address as the
// second frame, so the check may not leave a frame of its own in between.
[[gnu::noinline]] void NarrowHere(int64_t aValue) {
  gReturnAddress = __builtin_return_address(0);
  (void)RangeCheck<uint16_t>(aValue);
}

int RaiseDeep(int aDepth);
// Called through a volatile pointer so that the optimizer cannot fold the recursion into a loop.
int (*volatile gRaiseDeep)(int) = RaiseDeep;
// Adding 1 after the call keeps work pending in each activation, so the call is no tail call and
// the frames really pile up: RaiseDeep(40) throws with 41 activations on the stack.
[[gnu::noinline]] int RaiseDeep(int aDepth) {
  if (aDepth == 0) throw Exception("deep");
  return gRaiseDeep(aDepth - 1) + 1;
}

// What a handler of the root class sees of a raised failure.
struct TRaised {
  std::string ClassName, Message;
  std::vector<void*> Frames;
};

// Exceptions outside the Exception family pass through uncaught.
template <class F>
TRaised Caught(F aRaise) {
  try {
    aRaise();
  } catch (const Exception& e) {
    return {e.ClassName(), e.Message(), e.Frames()};
  }
  // This records a failure without stopping the test. The caller goes on with an empty result,
  // which is why the frame tests check the size before indexing.
  ADD_FAILURE() << "nothing raised";
  return {};
}

}  // namespace

TEST(Exceptions, ClassNamesAndMessages) {
  struct Case {
    std::function<void()> Raise;
    const char* ClassName;
    const char* Message;
  } cases[] = {
      {[] { throw ERangeError(); }, "ERangeError", "Range check error"},
      {[] { throw EIntOverflow(); }, "EIntOverflow", "Arithmetic overflow"},
      {[] { throw EInvalidOp(); }, "EInvalidOp", "Invalid floating point operation"},
      {[] { throw EZeroDivide(); }, "EZeroDivide", "Division by zero"},
      {[] { throw EOverflow(); }, "EOverflow", "Floating point overflow"},
      {[] { throw EInOutError("Disk Full"); }, "EInOutError", "Disk Full"},
      {[] { throw EConvertError("bad"); }, "EConvertError", "bad"},
      {[] { throw EFOpenError("no"); }, "EFOpenError", "no"},
      {[] { throw EFCreateError("no"); }, "EFCreateError", "no"},
      {[] { throw Exception("Server failed to start"); }, "Exception", "Server failed to start"},
  };
  for (const auto& c : cases) {
    try {
      c.Raise();
      ADD_FAILURE() << c.ClassName << " not raised";
    } catch (const Exception& e) {  // every one is caught as the root of the family
      EXPECT_STREQ(e.ClassName(), c.ClassName);
      EXPECT_EQ(e.Message(), c.Message);
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
}

// Each limit is tried on both sides: the last value that fits comes back unchanged, the next one
// raises.
TEST(Exceptions, CheckedNarrowingAndArithmetic) {
  EXPECT_EQ(RangeCheck<uint16_t>(65535), 65535);
  EXPECT_EQ(RangeCheck<uint16_t>(int64_t{0}), 0);
  EXPECT_THROW(RangeCheck<uint16_t>(65536), ERangeError);
  EXPECT_THROW(RangeCheck<uint16_t>(-1), ERangeError);
  EXPECT_EQ(RangeCheck<int32_t>(int64_t{-2147483648LL}), INT32_MIN);
  EXPECT_THROW(RangeCheck<int32_t>(int64_t{2147483648LL}), ERangeError);
  // An unsigned source: 0x80000000 is 2147483648, one above the int32_t maximum, and would pass as
  // -2147483648 if it were converted before being compared.
  EXPECT_THROW(RangeCheck<int32_t>(uint32_t{0x80000000u}), ERangeError);
  EXPECT_EQ(CheckedAdd<int32_t>(INT32_MAX - 1, 1), INT32_MAX);
  EXPECT_THROW(CheckedAdd<int32_t>(INT32_MAX, 1), EIntOverflow);
  EXPECT_THROW(CheckedSub<uint32_t>(0, 1), EIntOverflow);
  // 256 * 128 is 32768, one above the int16_t maximum. The product fits in int, to which the
  // operands are promoted, so the check must be made against the narrow type.
  EXPECT_THROW(CheckedMul<int16_t>(256, 128), EIntOverflow);
}

TEST(Exceptions, AssertionTexts) {
  const TRaised named = Caught([] { Assert(false, "Bad index", "QZ_Utils.cpp", 122); });
  EXPECT_EQ(named.ClassName, "EAssertionFailed");
  EXPECT_EQ(named.Message, "Bad index (QZ_Utils.cpp, line 122)");

  EXPECT_EQ(Caught([] { Assert(false, "", "QZ_Log.cpp", 7); }).Message,
            "Assertion failed (QZ_Log.cpp, line 7)");

  // 258 characters go in and the first 255 come out; the file and line suffix is added after the
  // cut and does not count towards the limit.
  const std::string longText = std::string(255, 'a') + "bcd";
  EXPECT_EQ(Caught([&] { Assert(false, longText, "U.cpp", 1); }).Message,
            std::string(255, 'a') + " (U.cpp, line 1)");

  // The assertion must stay on the line directly below, or the expected number no longer matches.
  // The expected text also shows that the macro reports the file name without its folder.
  const int line = __LINE__ + 1;
  EXPECT_EQ(Caught([] { QZ_ASSERT(1 + 1 == 3, "sum"); }).Message,
            "sum (ExceptionsTest.cpp, line " + std::to_string(line) + ")");

  EXPECT_NO_THROW(Assert(true, "never", "U.cpp", 1));
}

TEST(Exceptions, InOutErrorTexts) {
  EXPECT_EQ(InOutErrorText(ENOENT), "File not found");
  EXPECT_EQ(InOutErrorText(ENOTDIR), "File not found");
  EXPECT_EQ(InOutErrorText(EACCES), "Access denied");
  EXPECT_EQ(InOutErrorText(ENOSPC), "Disk Full");
  const TRaised e = Caught([] { RaiseInOutError(ENOENT); });
  EXPECT_EQ(e.ClassName, "EInOutError");
  EXPECT_EQ(e.Message, "File not found");
}

TEST(Exceptions, FramesStartAtTheRaiseSite) {
  // The first frame lies in the function that raised, the second is its return address.
  const TRaised plain = Caught([] { RaiseHere<ERangeError>(); });
  // Stops the test here if the trace is too short, since the indexing below would read past the
  // end.
  ASSERT_GE(plain.Frames.size(), 2u);
  EXPECT_NE(plain.Frames[0], gReturnAddress);
  EXPECT_EQ(plain.Frames[1], gReturnAddress);

  const TRaised narrowed = Caught([] { NarrowHere(70000); });
  ASSERT_GE(narrowed.Frames.size(), 2u);
  EXPECT_EQ(narrowed.Frames[1], gReturnAddress);

  // A copy keeps the frames of the original raise.
  try {
    RaiseHere<EIntOverflow>();
  } catch (const Exception& e) {
    // The cast recovers the concrete type, so that the copy constructor of EIntOverflow itself is
    // exercised; a wrong type would throw std::bad_cast.
    const EIntOverflow copy = dynamic_cast<const EIntOverflow&>(e);
    EXPECT_EQ(copy.Frames(), e.Frames());
  }
}

TEST(Exceptions, AtMostSixteenCallingFrames) {
  const TRaised deep = Caught([] { RaiseDeep(40); });
  // The raise site plus sixteen callers gives 17, although more than 40 frames were on the stack.
  EXPECT_EQ(deep.Frames.size(), 17u);
  const TRaised shallow = Caught([] { RaiseDeep(0); });
  // How many callers lie above a shallow raise depends on the test runner, so only bounds are
  // checked: at least the raise site and one caller, at most the full 17.
  EXPECT_LE(shallow.Frames.size(), 17u);
  EXPECT_GE(shallow.Frames.size(), 2u);
}
