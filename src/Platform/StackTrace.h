// The run-time's texts for code addresses and for a failure that nothing caught.
#pragma once

#include <string>
#include <vector>

class Exception;

// Two blanks, "$" and the address as 16 upper-case hexadecimal digits; where the executable
// carries line information for it, followed by "  line N of FILE".
std::string BackTraceStr(const void* aAddress);

// The report of a failure that nothing caught: "An unhandled exception occurred at $ADDR:",
// the class name and message, one address line per recorded frame, and an empty line.
std::string UnhandledExceptionReport(const std::string& aClassName, const std::string& aMessage,
                                     const std::vector<void*>& aFrames);
std::string UnhandledExceptionReport(const Exception& E);
