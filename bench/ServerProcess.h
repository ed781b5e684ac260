// Runs the real server program in a fresh temporary folder of its own (its settings file and
// logs live beside the executable), on a free loopback port, and watches it from outside.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>

#include <string>
#include <utility>
#include <vector>

namespace qzbench {

using TKeyValues = std::vector<std::pair<std::string, std::string>>;

class TServerProcess {
 public:
  // Copies aBinary into a new temporary folder, under its own name; nothing runs yet.
  explicit TServerProcess(const std::string& aBinary);
  ~TServerProcess();
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  // Writes the settings file: section Server with the port, announcing off, then aKeys.
  void WriteSettings(const TKeyValues& aKeys);
  // The text WriteSettings writes, for a settings file that a tool puts in place itself.
  std::string SettingsText(const TKeyValues& aKeys) const;
  // Where Start sends the program's standard output and error; console.txt in its folder
  // unless set before Start.
  void SetConsolePath(const std::string& aPath) { FConsolePath = aPath; }
  // Starts the program with aArgs; aFdLimit > 0 lowers its descriptor limit before it runs.
  void Start(uint64_t aFdLimit = 0, const std::vector<std::string>& aArgs = {});
  // Waits until the port accepts a connection; false when the time ran out or it died.
  bool WaitListening(int aTimeoutMs);
  bool Alive();
  void Stop();
  // How the program ended, once Alive() found it gone: its exit code or the signal.
  std::string EndedHow() const { return FEnded; }

  uint16_t Port() const { return FPort; }
  pid_t Pid() const { return FPid; }
  const std::string& Dir() const { return FDir; }
  std::string SettingsPath() const { return FDir + "/Vesk_Morvik_Settings.ini"; }

  // From /proc: peak and current resident memory in KiB, user+system CPU in seconds.
  long VmHWMKiB() const { return StatusField("VmHWM:"); }
  long VmRSSKiB() const { return StatusField("VmRSS:"); }
  double CpuSeconds() const;

  std::string Console() const;  // everything the program wrote to standard output
  std::string Log() const;      // the contents of every log file in Logs/
  uint64_t ConsoleBytes() const;
  uint64_t LogBytes() const;  // the sizes of every log file in Logs/ together
  // Bytes the program handed to write() and its family so far (`wchar` of /proc/PID/io): its
  // files only, since the transport writes to sockets with send().
  uint64_t WrittenBytes() const;
  // Bytes waiting in the kernel's send queues of the program's connections (tx_queue of
  // /proc/net/tcp for the sockets on its port).
  uint64_t KernelSendQueueBytes() const;
  // Times the program reported a failure and restarted its server object.
  int Restarts() const;

 private:
  long StatusField(const char* aName) const;

  std::string FDir;
  std::string FExe;
  std::string FConsolePath;
  uint16_t FPort = 0;
  pid_t FPid = -1;
  std::string FEnded = "still running";
};

// A port that nothing listens on at the moment of asking.
uint16_t FreeLoopbackPort();
// Raises this process's descriptor limit to its hard limit (load tools hold one per client)
// and returns the limit now in force.
rlim_t RaiseDescriptorLimit();
// Counts the occurrences of aNeedle in aText.
int CountOf(const std::string& aText, const std::string& aNeedle);

}  // namespace qzbench
