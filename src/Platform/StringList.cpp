/*
 * Keeps strings in order and fills them from a file: ReadFileBytes gathers the raw bytes,
 * SplitLines cuts them into lines, and SetText puts these in place of the old items.
 */
#include "Platform/StringList.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Exceptions.h"

const std::string& TStringList::operator[](int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) throw ERangeError();
  return FItems[static_cast<size_t>(aIndex)];
}

int32_t TStringList::Add(const std::string& S) {
  FItems.push_back(S);
  return Count() - 1;
}

void TStringList::SetText(const std::string& aText) { FItems = SplitLines(aText); }

// The file is read completely before SetText runs, so a failed open or read leaves the old items
// untouched.
void TStringList::LoadFromFile(const std::string& aFileName) { SetText(ReadFileBytes(aFileName)); }

std::vector<std::string> SplitLines(const std::string& aText) {
  std::vector<std::string> lines;
  size_t start = 0;
  const size_t n = aText.size();
  while (start < n) {
    size_t end = start;
    while (end < n && aText[end] != '\n' && aText[end] != '\r') ++end;
    lines.emplace_back(aText, start, end - start);
    // Steps onto the LF of a CR LF pair, which would otherwise end a second, empty line.
    if (end < n && aText[end] == '\r' && end + 1 < n && aText[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return lines;
}

std::string ReadFileBytes(const std::string& aFileName) {
  const int fd = ::open(aFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EFOpenError("Unable to open file \"" + aFileName + "\"");
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The close may overwrite errno, so the read's error is saved first.
      const int err = errno;
      ::close(fd);
      RaiseInOutError(err);
    }
    if (got == 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return data;
}
