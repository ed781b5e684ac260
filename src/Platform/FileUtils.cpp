#include "Platform/FileUtils.h"

#include <sys/stat.h>

bool FileExists(const std::string& aFileName) {
  struct stat st;
  return ::stat(aFileName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int32_t FileAge(const std::string& aFileName) {
  struct stat st;
  if (::stat(aFileName.c_str(), &st) != 0) return -1;
  // Only a change of this number is ever looked at, so a time beyond 2038 may wrap.
  return static_cast<int32_t>(st.st_mtim.tv_sec);
}
