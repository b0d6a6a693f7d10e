// kiv-server run as a child process in a folder of its own, with the
// readings of /proc that the benchmark reports.
//
// Thread safety: one thread drives a ServerUnderTest.
#pragma once

#include <sys/types.h>

#include <string>

// Returns a loopback port that was free a moment ago (the system's choice
// for a socket bound to port 0).
int freeLoopbackPort();

class ServerUnderTest {
 public:
  // Writes config.txt into a new temporary folder and starts `binary` there
  // with standard input empty and standard output and error in files of that
  // folder. Throws std::runtime_error when it does not listen on `port`
  // within 10 seconds.
  ServerUnderTest(const std::string& binary, const std::string& config, int port);
  // Stops the server (SIGTERM: it stops gracefully) and removes its
  // folder.
  ~ServerUnderTest();
  ServerUnderTest(const ServerUnderTest&) = delete;
  ServerUnderTest& operator=(const ServerUnderTest&) = delete;

  pid_t pid() const { return pid_; }
  // Returns a field of /proc/<pid>/status in KiB (VmRSS, VmHWM) or as a
  // count (Threads); 0 when it cannot be read.
  long statusField(const std::string& name) const;
  // Returns the number of open file descriptors, or -1.
  int openFiles() const;
  // Returns the number on the last of the pool's growth lines (a line that
  // is a bare number) on the server's console; 0 when the pool never grew.
  int lastPoolTarget() const;

 private:
  void stop();

  std::string dir_;
  pid_t pid_ = -1;
};
