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
  // Opens a file for Overwrite: an existing one without O_CREAT, since with fs.protected_regular
  // set O_CREAT is refused on another account's file in a sticky folder even where writing it
  // is allowed; a missing one is created. aPath is taken whole: bound it where the caller must.
  static TTextFile InPlace(const std::string& aPath);

  TTextFile(TTextFile&& aOther) noexcept;
  TTextFile(const TTextFile&) = delete;
  TTextFile& operator=(const TTextFile&) = delete;
  TTextFile& operator=(TTextFile&&) = delete;
  // Closes a file still open (after a failure) without raising.
  ~TTextFile();

  // Writes aText at the file's end, whole or not at all: what a failure left of it is cut off
  // again, so that the next text is never glued onto a cut one.
  void Write(std::string_view aText);
  // Makes aText the file's whole content, in place. A failure leaves the former text whole:
  // the part beyond the former length is written first, and cut off again when the disk has
  // no room for it, before a byte of the former text is touched; the rest overwrites blocks
  // that the file already holds, and the length is set last. A reader meanwhile can find a
  // mix of the two texts. A pipe or a device takes aText as a stream.
  void Overwrite(std::string_view aText);
  void Close();

 private:
  explicit TTextFile(int aHandle) : FHandle(aHandle) {}
  int FHandle;
};

// Writes all of aText to the open file aHandle, at its offset or, when aOffset is given, from
// there on; false, with errno set, when the file takes no more of it. aWritten, when given,
// gets how much of aText was written.
bool WriteAll(int aHandle, std::string_view aText, int64_t aOffset = -1, size_t* aWritten = nullptr);
// After a write at the file's offset failed with aWritten bytes of it in the file: where they
// end a regular file, they are cut off again, so that a file of lines never keeps a cut one.
// errno is kept.
void CutOffPartWritten(int aHandle, size_t aWritten);

// What a copy that cannot be written (no room on the disk) gives. Either way a copy that cannot
// be moved into place (a folder that lets the file be written but not replaced, a file mounted
// on its own) and a file with more than one link give false, so that the caller writes in place.
enum class TReplaceMode : uint8_t {
  // Raises EInOutError and leaves the former file as it was.
  RaiseWhenNoRoom,
  // Gives false as well: the caller writes in place, into the room the file already holds.
  InPlaceWhenNoRoom,
};

// Replaces an existing file by a whole copy written beside it and moved into place, so that a
// reader sees the former or the new text, never a cut one, and a full disk or a kill halfway
// through leaves the former file intact. A linked file stays a link (the copy goes beside its
// target) and the file keeps its mode and, where the process may, its owner. aSync makes the
// copy durable before it is moved (one flush to the disk, which a caller on the main loop may
// not want to wait for). False when no copy can be put in place (a missing file, a file that
// may not be written, a folder that takes no new files, and what aMode says): the caller then
// writes in place.
bool ReplaceByCopy(const std::string& aPath, std::string_view aText, bool aSync, TReplaceMode aMode);

// Creates aFolder and every missing parent folder. Whether that worked is not looked at: a
// folder that is still missing shows when a file in it is opened.
void ForceDirectories(const std::string& aFolder);
