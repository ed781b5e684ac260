// A fresh folder under the system's temporary folder, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qz_test_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder with a trailing delimiter, in the form of ExeDir.
  std::string Dir() const { return FPath.string() + "/"; }
  std::string File(const std::string& aName) const { return (FPath / aName).string(); }

  std::string Write(const std::string& aName, const std::string& aBytes) const {
    std::ofstream f(File(aName), std::ios::binary | std::ios::trunc);
    f << aBytes;
    return File(aName);
  }
  std::string Read(const std::string& aName) const {
    std::ifstream f(File(aName), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path FPath;
};
