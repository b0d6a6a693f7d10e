// Test support for the fault, load and hostile-input tests: raw loopback
// connections that send exactly the bytes given, a look at a running
// process's memory, descriptors and database links, and a tally of replies
// from many client threads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace testing_support {

// A TCP connection to 127.0.0.1:port that sends raw bytes. Closed on
// destruction.
class RawConnection {
 public:
  // Connects from `source` (another loopback address such as "127.0.0.2" is
  // another client address); connected() tells whether it worked.
  explicit RawConnection(int port, const char* source = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends every byte; false when the peer closed or reset the connection.
  bool send(const std::string& bytes);
  // Reads until the peer closes the connection or `timeoutMs` pass without
  // a byte; returns what arrived.
  std::string readUntilClosed(int timeoutMs = 10000);
  // Reads until one whole reply (headers and a Content-Length body) is in,
  // or `timeoutMs` pass; returns what arrived.
  std::string readReply(int timeoutMs = 10000);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Returns the status code of the first reply in `raw`, or 0 when there is
// none.
int statusOf(const std::string& raw);

// Returns the body of the first reply in `raw` (after the blank line).
std::string bodyOf(const std::string& raw);

// What /proc says about a running process.
struct ProcessStats {
  long rssKb = 0;   // resident memory now
  long peakKb = 0;  // highest resident memory so far
  int descriptors = 0;
  int threads = 0;
};
ProcessStats statsOf(pid_t pid);

// Returns the number of the process's TCP connections whose far end is
// 127.0.0.1:remotePort (its database links, say).
int connectionsTo(pid_t pid, int remotePort);

// Whether the server under test is a sanitizer build (KIV_SANITIZED is set by
// the sanitizer runs of scripts/test).
bool sanitized();

// Milliseconds since a fixed point, for time lines of a test.
std::int64_t nowMs();

// Counts replies by status from many threads; status 0 stands for a request
// that got no reply at all.
class Tally {
 public:
  void add(int status);
  long count(int status) const;
  long total() const;
  // Returns "200:123 503:4 ...".
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::map<int, long> byStatus_;
};

}  // namespace testing_support
