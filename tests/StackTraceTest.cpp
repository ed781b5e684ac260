#include <gtest/gtest.h>

#include "Platform/Exceptions.h"
#include "Platform/StackTrace.h"
#include "TextShape.h"

namespace {
constexpr int RAISE_LINE = __LINE__ + 2;
[[gnu::noinline]] void RaiseRangeError(int aValue) {
  if (aValue > 0) throw ERangeError();
}

constexpr int CALL_LINE = __LINE__ + 2;
[[gnu::noinline]] void CallRaise(int aValue) {
  RaiseRangeError(aValue);
  asm volatile("");  // keeps the call from becoming a jump
}
}  // namespace

// Where the build carries line information, an address line names the raise site's file and
// line; without it (a Release build) the line is the address alone.
TEST(StackTrace, AddressLinesNameTheRaiseSiteWithFileAndLineWhereTheBuildHasThem) {
  try {
    CallRaise(1);
    FAIL() << "no failure";
  } catch (const ERangeError& e) {
    ASSERT_GE(e.Frames().size(), 3u);
    ASSERT_LE(e.Frames().size(), 17u);
    const std::string site = BackTraceStr(e.Frames()[0]);
    // The failure class's constructor is inlined into the raising function: the line named
    // must be the throw, not the constructor in the header.
    const auto lineOf = [](int aLine) {
      return QZ_LINE_INFO ? ADDRESS_SHAPE + "  line " + std::to_string(aLine) + " of StackTraceTest.cpp"
                          : ADDRESS_SHAPE;
    };
    EXPECT_TRUE(HasShape(site, lineOf(RAISE_LINE))) << site;
    EXPECT_TRUE(HasShape(BackTraceStr(e.Frames()[1]), lineOf(CALL_LINE))) << BackTraceStr(e.Frames()[1]);

    const std::string report = UnhandledExceptionReport(e);
    std::string expected = "An unhandled exception occurred at " + site.substr(2, 17) + ":\nERangeError: Range check error\n";
    for (void* frame : e.Frames()) expected += BackTraceStr(frame) + "\n";
    EXPECT_EQ(report, expected);
  }
}

TEST(StackTrace, AddressWithoutLineInformationIsTheAddressAlone) {
  EXPECT_EQ(BackTraceStr(nullptr), "  $0000000000000000");
  EXPECT_EQ(BackTraceStr(reinterpret_cast<void*>(0x1234ABCDull)), "  $000000001234ABCD");
  EXPECT_EQ(UnhandledExceptionReport("EInOutError", "File not found", {}),
            "An unhandled exception occurred at $0000000000000000:\nEInOutError: File not found\n");
}
