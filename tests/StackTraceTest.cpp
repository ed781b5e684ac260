#include <gtest/gtest.h>

#include <regex>

#include "Platform/Exceptions.h"
#include "Platform/StackTrace.h"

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

TEST(StackTrace, AddressLinesNameTheRaiseSiteWithFileAndLine) {
  try {
    CallRaise(1);
    FAIL() << "no failure";
  } catch (const ERangeError& e) {
    ASSERT_GE(e.Frames().size(), 3u);
    ASSERT_LE(e.Frames().size(), 17u);
    const std::string site = BackTraceStr(e.Frames()[0]);
    // The failure class's constructor is inlined into the raising function: the line named
    // must be the throw, not the constructor in the header.
    EXPECT_TRUE(std::regex_match(
        site, std::regex(R"(  \$[0-9A-F]{16}  line )" + std::to_string(RAISE_LINE) + " of StackTraceTest.cpp")))
        << site;
    EXPECT_TRUE(std::regex_match(
        BackTraceStr(e.Frames()[1]), std::regex(R"(  \$[0-9A-F]{16}  line )" + std::to_string(CALL_LINE) +
                                                " of StackTraceTest.cpp")))
        << BackTraceStr(e.Frames()[1]);
    const std::regex anyLine(R"(  \$[0-9A-F]{16}  line \d+ of [A-Za-z_.]+)");
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::regex_match(BackTraceStr(e.Frames()[i]), anyLine)) << i;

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
