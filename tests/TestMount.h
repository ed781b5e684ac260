// A file system mounted for one test and unmounted when the object goes: a small tmpfs, or one
// file bound onto another. Mounting needs root; where the process may not, Mounted() is false
// and the test skips.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <utility>

class TestMount {
 public:
  // A tmpfs of aPages memory pages on the existing folder aFolder: each file in it takes at
  // least one page.
  static TestMount Tmpfs(const std::string& aFolder, long aPages) {
    const std::string options = "size=" + std::to_string(aPages * ::sysconf(_SC_PAGESIZE));
    return TestMount(::mount("tmpfs", aFolder.c_str(), "tmpfs", 0, options.c_str()) == 0 ? aFolder : "");
  }
  // The existing file aSource seen at the existing file aTarget as well.
  static TestMount Bind(const std::string& aSource, const std::string& aTarget) {
    return TestMount(::mount(aSource.c_str(), aTarget.c_str(), nullptr, MS_BIND, nullptr) == 0 ? aTarget : "");
  }
  TestMount(TestMount&& aOther) noexcept : FPoint(std::exchange(aOther.FPoint, "")) {}
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  TestMount& operator=(TestMount&&) = delete;
  ~TestMount() {
    if (!FPoint.empty()) ::umount2(FPoint.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return !FPoint.empty(); }

 private:
  explicit TestMount(std::string aPoint) : FPoint(std::move(aPoint)) {}
  std::string FPoint;
};

// Appends to aPath until its disk takes nothing more.
inline void FillDisk(const std::string& aPath) {
  const int fd = ::open(aPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(4096, 'f');
  for (const size_t size : {block.size(), size_t{1}})
    for (int i = 0; i < 100000 && ::write(fd, block.data(), size) > 0; ++i) {
    }
  ::close(fd);
}
