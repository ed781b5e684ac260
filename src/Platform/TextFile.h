// Text files written the way the run-time writes them: byte for byte, without character
// conversion; a created file gets read and write permission for everyone less the umask;
// appending never creates a file; only the first 255 bytes of a path name the file. Every
// failure raises EInOutError with the run-time's text ("File not found", "Access denied",
// "Disk Full").
#pragma once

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

// Creates aFolder and every missing parent folder. Whether that worked is not looked at: a
// folder that is still missing shows when a file in it is opened.
void ForceDirectories(const std::string& aFolder);
