#include "Platform/Console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Exceptions.h"
#include "Platform/TextFile.h"

void ConsoleWriteLn(const std::string& aLine) {
  const std::string text = aLine + '\n';
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (put >= 0) {
      done += static_cast<size_t>(put);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Standard output inherited in non-blocking mode: wait until it takes bytes again.
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (errno != EINTR) {
      // Standard output redirected to a file: a line that a full disk cuts is cut off again,
      // so that the next line does not run on from its middle.
      CutOffPartWritten(STDOUT_FILENO, done);
      RaiseInOutError(errno);
    }
  }
}
