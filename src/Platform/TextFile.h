// Text files written the way the run-time writes them: byte for byte, without character
// conversion; a created file gets read and write permission for everyone less the umask;
// appending never creates a file; only the first 255 bytes of a path name the file. Every
// failure raises EInOutError with the run-time's text ("File not found", "Access denied",
// "Disk Full").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t MAX_FILE_PATH_BYTES = 255;

// The part of aPath that names the file: its first 255 bytes.
std::string BoundedPath(const std::string& aPath);

class TTextFile {
 public:
  // Creates the file, or empties an existing one.
  static TTextFile Rewrite(const std::string& aPath);
  // Opens an existing file for appending.
  static TTextFile Append(const std::string& aPath);

  TTextFile(TTextFile&& aOther) noexcept;
  TTextFile(const TTextFile&) = delete;
  TTextFile& operator=(const TTextFile&) = delete;
  TTextFile& operator=(TTextFile&&) = delete;
  // Closes a file still open (after a failure) without raising.
  ~TTextFile();

  void Write(std::string_view aText);
  void Close();

 private:
  explicit TTextFile(int aHandle) : FHandle(aHandle) {}
  int FHandle;
};

// Writes all of aText to the open file aHandle; false, with errno set, when the file takes no
// more of it.
bool WriteAll(int aHandle, std::string_view aText);

// What a caller of ReplaceByCopy needs most where no whole copy can be put in place: the former
// file kept as it was, or the new text in the file all the same.
enum class TReplaceMode : uint8_t {
  // A failure while the copy is written or moved raises EInOutError and leaves the former
  // file as it was.
  KeepFormer,
  // Where the copy cannot be written or moved into place, the copy is removed and the result
  // is false, so that the caller writes in place. A file with more than one link is not
  // copied either: the new file would carry only one of its names.
  KeepCurrent,
};

// Replaces an existing file by a whole copy written beside it and moved into place, so that a
// reader sees the former or the new text, never a cut one, and a full disk or a kill halfway
// through leaves the former file intact. A linked file stays a link (the copy goes beside its
// target) and the file keeps its mode and, where the process may, its owner. aSync makes the
// copy durable before it is moved (one flush to the disk, which a caller on the main loop may
// not want to wait for). False when no copy can be made there (a missing file, a file that may
// not be written, a folder that takes no new files): the caller then writes in place as before.
// aMode says what a failure after that gives.
bool ReplaceByCopy(const std::string& aPath, std::string_view aText, bool aSync, TReplaceMode aMode);

// Creates aFolder and every missing parent folder. Whether that worked is not looked at: a
// folder that is still missing shows when a file in it is opened.
void ForceDirectories(const std::string& aFolder);
