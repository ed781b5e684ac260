// A limit on the size of the files this process writes, for the lifetime of the object: a
// write past it fails part of the way in, as on a disk that fills, without root or a mount.
#pragma once

#include <signal.h>
#include <sys/resource.h>

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t aBytes) {
    ::getrlimit(RLIMIT_FSIZE, &FSaved);
    FHandler = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{aBytes, FSaved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() { Lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  void Lift() {
    if (FLifted) return;
    FLifted = true;
    ::setrlimit(RLIMIT_FSIZE, &FSaved);
    ::signal(SIGXFSZ, FHandler);
  }

 private:
  rlimit FSaved{};
  sighandler_t FHandler = SIG_DFL;
  bool FLifted = false;
};
