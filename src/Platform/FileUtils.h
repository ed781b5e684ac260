// File-system queries of the run-time.
#pragma once

#include <cstdint>
#include <string>

// True when aFileName names something that is not a folder.
bool FileExists(const std::string& aFileName);
// The last modification time in whole seconds, or -1 when the file cannot be examined.
int32_t FileAge(const std::string& aFileName);
