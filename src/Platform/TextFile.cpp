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

TTextFile TTextFile::InPlace(const std::string& aPath) {
  int handle = ::open(aPath.c_str(), O_WRONLY | O_CLOEXEC);
  if (handle < 0 && errno == ENOENT) handle = ::open(aPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (handle < 0) RaiseInOutError(errno);
  return TTextFile(handle);
}

TTextFile::TTextFile(TTextFile&& aOther) noexcept : FHandle(std::exchange(aOther.FHandle, -1)) {}

TTextFile::~TTextFile() {
  if (FHandle >= 0) ::close(FHandle);
}

bool WriteAll(int aHandle, std::string_view aText, int64_t aOffset, size_t* aWritten) {
  size_t written = 0;
  bool all = true;
  while (written < aText.size()) {
    const std::string_view rest = aText.substr(written);
    const ssize_t put = aOffset < 0 ? ::write(aHandle, rest.data(), rest.size())
                                    : ::pwrite(aHandle, rest.data(), rest.size(), aOffset + static_cast<int64_t>(written));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;  // never spin on a file that takes nothing
      all = false;
      break;
    }
    written += static_cast<size_t>(put);
  }
  if (aWritten) *aWritten = written;
  return all;
}

void CutOffPartWritten(int aHandle, size_t aWritten) {
  if (aWritten == 0) return;
  const int err = errno;
  struct stat st;
  const off_t offset = ::lseek(aHandle, 0, SEEK_CUR);
  // Only where the part ends the file: a write into the middle replaced bytes that cutting
  // would not restore, and bytes after it are somebody else's.
  if (offset >= static_cast<off_t>(aWritten) && ::fstat(aHandle, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size == offset && ::ftruncate(aHandle, offset - static_cast<off_t>(aWritten)) == 0)
    ::lseek(aHandle, offset - static_cast<off_t>(aWritten), SEEK_SET);
  errno = err;  // the failure that brought us here is what gets reported
}

void TTextFile::Write(std::string_view aText) {
  size_t written = 0;
  if (WriteAll(FHandle, aText, -1, &written)) return;
  CutOffPartWritten(FHandle, written);
  RaiseInOutError(errno);
}

void TTextFile::Overwrite(std::string_view aText) {
  struct stat st;
  if (::fstat(FHandle, &st) != 0) RaiseInOutError(errno);
  // A pipe or a device has no former text to keep, nor offsets to write at.
  if (!S_ISREG(st.st_mode)) return Write(aText);
  const size_t former = static_cast<size_t>(st.st_size);
  if (aText.size() > former && !WriteAll(FHandle, aText.substr(former), static_cast<int64_t>(former))) {
    const int err = errno;
    if (::ftruncate(FHandle, st.st_size) != 0) {
      // The failure that brought us here is what gets reported.
    }
    RaiseInOutError(err);
  }
  if (!WriteAll(FHandle, aText.substr(0, former), 0)) RaiseInOutError(errno);
  if (aText.size() < former && ::ftruncate(FHandle, static_cast<off_t>(aText.size())) != 0) RaiseInOutError(errno);
}

void TTextFile::Close() {
  const int handle = std::exchange(FHandle, -1);
  // After EINTR the descriptor is already released on Linux; retrying could close another.
  if (::close(handle) != 0 && errno != EINTR) RaiseInOutError(errno);
}

bool ReplaceByCopy(const std::string& aPath, std::string_view aText, bool aSync, TReplaceMode aMode) {
  char resolved[PATH_MAX];
  if (!::realpath(aPath.c_str(), resolved)) return false;
  const std::string target = resolved;
  struct stat st;
  // A file that may not be written is refused as before, never replaced behind its back.
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(target.c_str(), W_OK) != 0)
    return false;
  // The copy would carry only one of the file's names; the others would keep the former text.
  if (st.st_nlink > 1) return false;
  std::string copy = target + ".XXXXXX";
  const int fd = ::mkostemp(copy.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::fchmod(fd, st.st_mode & 07777);
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Only the owner's own processes and root may hand a file on; the mode still holds.
  }
  bool written = WriteAll(fd, aText) && (!aSync || ::fsync(fd) == 0);
  int err = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) {
    ::unlink(copy.c_str());
    if (aMode == TReplaceMode::InPlaceWhenNoRoom) return false;
    RaiseInOutError(err);
  }
  // A folder whose files may be written but not replaced (sticky, the file another account's)
  // or a file mounted on its own refuses the move.
  if (::rename(copy.c_str(), target.c_str()) != 0) {
    ::unlink(copy.c_str());
    return false;
  }
  return true;
}

void ForceDirectories(const std::string& aFolder) {
  for (size_t i = 1; i <= aFolder.size(); ++i)
    if (i == aFolder.size() || aFolder[i] == '/') ::mkdir(aFolder.substr(0, i).c_str(), 0777);
}
