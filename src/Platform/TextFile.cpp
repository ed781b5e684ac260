#include "Platform/TextFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Platform/Exceptions.h"

std::string BoundedPath(const std::string& aPath) { return aPath.substr(0, MAX_FILE_PATH_BYTES); }

namespace {
int OpenOrRaise(const std::string& aPath, int aFlags) {
  const int handle = ::open(BoundedPath(aPath).c_str(), aFlags | O_WRONLY | O_CLOEXEC, 0666);
  if (handle < 0) RaiseInOutError(errno);
  return handle;
}
}  // namespace

TTextFile TTextFile::Rewrite(const std::string& aPath) {
  return TTextFile(OpenOrRaise(aPath, O_CREAT | O_TRUNC));
}

TTextFile TTextFile::Append(const std::string& aPath) {
  return TTextFile(OpenOrRaise(aPath, O_APPEND));
}

TTextFile::TTextFile(TTextFile&& aOther) noexcept : FHandle(std::exchange(aOther.FHandle, -1)) {}

TTextFile::~TTextFile() {
  if (FHandle >= 0) ::close(FHandle);
}

void TTextFile::Write(std::string_view aText) {
  while (!aText.empty()) {
    const ssize_t put = ::write(FHandle, aText.data(), aText.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      RaiseInOutError(errno);
    }
    if (put == 0) RaiseInOutError(EIO);  // never spin on a file that takes nothing
    aText.remove_prefix(static_cast<size_t>(put));
  }
}

void TTextFile::Close() {
  const int handle = std::exchange(FHandle, -1);
  // After EINTR the descriptor is already released on Linux; retrying could close another.
  if (::close(handle) != 0 && errno != EINTR) RaiseInOutError(errno);
}

void ForceDirectories(const std::string& aFolder) {
  for (size_t i = 1; i <= aFolder.size(); ++i)
    if (i == aFolder.size() || aFolder[i] == '/') ::mkdir(aFolder.substr(0, i).c_str(), 0777);
}
