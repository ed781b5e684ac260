#include "Platform/TextFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

bool WriteAll(int aHandle, std::string_view aText) {
  while (!aText.empty()) {
    const ssize_t put = ::write(aHandle, aText.data(), aText.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) {  // never spin on a file that takes nothing
      errno = EIO;
      return false;
    }
    aText.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

void TTextFile::Write(std::string_view aText) {
  if (!WriteAll(FHandle, aText)) RaiseInOutError(errno);
}

void TTextFile::Close() {
  const int handle = std::exchange(FHandle, -1);
  // After EINTR the descriptor is already released on Linux; retrying could close another.
  if (::close(handle) != 0 && errno != EINTR) RaiseInOutError(errno);
}

bool ReplaceByCopy(const std::string& aPath, std::string_view aText, bool aSync, TReplaceMode aMode) {
  const bool raise = aMode == TReplaceMode::KeepFormer;
  char resolved[PATH_MAX];
  if (!::realpath(aPath.c_str(), resolved)) return false;
  const std::string target = resolved;
  struct stat st;
  // A file that may not be written is refused as before, never replaced behind its back.
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(target.c_str(), W_OK) != 0)
    return false;
  if (!raise && st.st_nlink > 1) return false;
  std::string copy = target + ".XXXXXX";
  const int fd = ::mkostemp(copy.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::fchmod(fd, st.st_mode & 07777);
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Only the owner's own processes and root may hand a file on; the mode still holds.
  }
  const bool written = WriteAll(fd, aText) && (!aSync || ::fsync(fd) == 0);
  const int err = errno;
  // A folder whose files may be written but not replaced (sticky, the file another account's)
  // or a file mounted on its own refuses the move; a full disk refuses the copy's text.
  if (::close(fd) != 0 || !written || ::rename(copy.c_str(), target.c_str()) != 0) {
    const int failure = written ? errno : err;
    ::unlink(copy.c_str());
    if (!raise) return false;
    RaiseInOutError(failure);
  }
  return true;
}

void ForceDirectories(const std::string& aFolder) {
  for (size_t i = 1; i <= aFolder.size(); ++i)
    if (i == aFolder.size() || aFolder[i] == '/') ::mkdir(aFolder.substr(0, i).c_str(), 0777);
}
