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

bool WriteAll(int aHandle, std::string_view aText, int64_t aOffset) {
  while (!aText.empty()) {
    const ssize_t put = aOffset < 0 ? ::write(aHandle, aText.data(), aText.size())
                                    : ::pwrite(aHandle, aText.data(), aText.size(), aOffset);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) {  // never spin on a file that takes nothing
      errno = EIO;
      return false;
    }
    aText.remove_prefix(static_cast<size_t>(put));
    if (aOffset >= 0) aOffset += put;
  }
  return true;
}

int64_t EndOfRegularFile(int aHandle) {
  struct stat st;
  if (::fstat(aHandle, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const int flags = ::fcntl(aHandle, F_GETFL);
  if (flags >= 0 && (flags & O_APPEND)) return st.st_size;
  const off_t offset = ::lseek(aHandle, 0, SEEK_CUR);
  // A write into the middle of the file replaces bytes that cutting back would not restore.
  return offset >= st.st_size ? offset : -1;
}

void CutBack(int aHandle, int64_t aEnd) {
  if (aEnd < 0) return;
  if (::ftruncate(aHandle, aEnd) != 0) {
    // Nothing more to be done: the failure that brought us here is what gets reported.
  }
  ::lseek(aHandle, aEnd, SEEK_SET);
}

void TTextFile::Write(std::string_view aText) {
  const int64_t end = EndOfRegularFile(FHandle);
  if (WriteAll(FHandle, aText)) return;
  const int err = errno;
  CutBack(FHandle, end);
  RaiseInOutError(err);
}

void TTextFile::Overwrite(std::string_view aText) {
  struct stat st;
  if (::fstat(FHandle, &st) != 0) RaiseInOutError(errno);
  // A pipe or a device has no former text to keep, nor offsets to write at.
  if (!S_ISREG(st.st_mode)) return Write(aText);
  const size_t former = static_cast<size_t>(st.st_size);
  if (aText.size() > former && !WriteAll(FHandle, aText.substr(former), static_cast<int64_t>(former))) {
    const int err = errno;
    CutBack(FHandle, static_cast<int64_t>(former));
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
