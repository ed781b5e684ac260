// Writes that a full disk stops halfway: an appended text is in the file whole or not at all,
// and a text written over a file leaves the former one whole when it does not fit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "FileSizeLimit.h"
#include "Platform/Console.h"
#include "Platform/Exceptions.h"
#include "Platform/TextFile.h"
#include "TempDir.h"

TEST(TextFile, AnAppendedTextThatDoesNotFitIsCutOffAgain) {
  TempDir dir;
  const std::string path = dir.Write("log", "first\n");
  {
    const FileSizeLimit limit(16);
    TTextFile file = TTextFile::Append(path);
    EXPECT_THROW(file.Write("0123456789abcdef\n"), EInOutError);
    file.Write("fits\n");  // the next text begins where the cut one did
  }
  TTextFile file = TTextFile::Append(path);
  file.Write("after\n");
  file.Close();
  EXPECT_EQ(dir.Read("log"), "first\nfits\nafter\n");

  // Standard output sent to a file is cut back the same way.
  const std::string out = dir.Write("console", "");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY);
    ::dup2(fd, STDOUT_FILENO);
    int code = 0;
    {
      const FileSizeLimit limit(10);
      ConsoleWriteLn("line");
      try {
        ConsoleWriteLn("too long a line");
        code = 1;
      } catch (const EInOutError&) {
      }
    }
    ConsoleWriteLn("next");
    ::_exit(code);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(dir.Read("console"), "line\nnext\n");
}

TEST(TextFile, OverwriteLeavesTheFormerTextWholeWhenTheNewOneDoesNotFit) {
  struct Case {
    const char* Name;
    std::string Former, Text;
    rlim_t Limit;  // 0: none
    std::string After;
  };
  const std::string big(9000, 'n');
  const Case cases[] = {
      {"longer", "former text", "a longer new text", 0, "a longer new text"},
      {"shorter", "a longer former text", "short", 0, "short"},
      {"empty file", "", "new", 0, "new"},
      {"no room to grow", "former text", big, 4096, "former text"},
      {"no room, same length fits", "former text", "latter text", 12, "latter text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    const std::string path = dir.Write("page", c.Former);
    TTextFile file = TTextFile::InPlace(path);
    if (c.Limit == 0) {
      file.Overwrite(c.Text);
    } else {
      const FileSizeLimit limit(c.Limit);
      if (c.After == c.Former) {
        EXPECT_THROW(file.Overwrite(c.Text), EInOutError);
      } else {
        file.Overwrite(c.Text);
      }
    }
    file.Close();
    EXPECT_EQ(dir.Read("page"), c.After);
  }
  // A missing file is made; a missing folder is a failure.
  TempDir dir;
  TTextFile made = TTextFile::InPlace(dir.File("new"));
  made.Overwrite("text");
  made.Close();
  EXPECT_EQ(dir.Read("new"), "text");
  EXPECT_THROW(TTextFile::InPlace(dir.File("none/new")), EInOutError);
}
