// Standard output of the console program. Every line is written out at once, whatever
// standard output is: a service manager or a pipe sees each line when it happens, and a
// process killed by a signal loses none.
#pragma once

#include <string>

// Writes aLine and a line feed to standard output; a failed write raises EInOutError.
void ConsoleWriteLn(const std::string& aLine);
