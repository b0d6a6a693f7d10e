// An HTTP/1.1 load generator for a server on 127.0.0.1.
//
// A fixed number of clients each send one request at a time and wait for the
// whole reply before the next, either over one keep-alive connection (opened
// again when the server closes it) or over a new connection per request. A
// run stops by itself when it has issued its request budget or its time is
// up, whichever comes first; requests in flight then finish or time out.
//
// Thread safety: runLoad starts its own threads and returns when they have
// ended; a LoadPlan's request builder is called from all of them at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// What one run does.
struct LoadPlan {
  int port = 0;
  int clients = 1;
  // One connection per client for many requests, or a new one per request
  // (the request then asks for "Connection: close").
  bool keepAlive = true;
  std::uint64_t maxRequests = 1000;
  double maxSeconds = 10;
  // A request without its whole reply after this long counts as a time-out;
  // its connection is closed.
  int timeoutMs = 2000;
  int threads = 1;
  // Returns the whole n-th request, head and body (n counts from 0 over all
  // clients).
  std::function<std::string(std::uint64_t n, bool keepAlive)> request;
};

// What one run saw.
struct LoadResult {
  std::uint64_t completed = 0;  // whole replies, any status
  std::map<int, std::uint64_t> statuses;
  std::uint64_t timeouts = 0;
  std::uint64_t failures = 0;  // refused or broken connections, malformed replies
  std::uint64_t connects = 0;
  std::uint64_t bodyBytes = 0;
  double seconds = 0;
  std::vector<std::uint32_t> latencyMicros;  // one per whole reply, from issue to last byte

  // Returns the number of replies with `status`.
  std::uint64_t count(int status) const;
  // Returns the replies that had a status other than 200.
  std::uint64_t non200() const;
  // Returns whole replies per second of the run.
  double perSecond() const;
  // Adds the counts, time and latencies of a later run.
  void add(const LoadResult& later);
};

// Runs `plan` and returns what it saw. Never throws for what the server
// does; a port nobody listens on gives failures only.
LoadResult runLoad(const LoadPlan& plan);

// Returns a POST of one reading to "/postData" whose values vary with `n`:
// the body has the keys and order of
// "Nodename=ESP0&airPressure=1013&lumen=300&humidity=40".
std::string readingRequest(int port, std::uint64_t n, bool keepAlive);

// Returns a GET of `target` (path and query).
std::string getRequest(int port, const std::string& target, bool keepAlive);

// Returns a POST of `body` with Content-Type `type` to `target`.
std::string postRequest(int port, const std::string& target, const std::string& type,
                        const std::string& body, bool keepAlive);

// How far a reply in a buffer has come.
struct ReplyState {
  bool complete = false;
  bool malformed = false;
  int status = 0;
  std::size_t bodyBytes = 0;
  bool serverCloses = false;  // "Connection: close", or no length and the end of the stream
};

// Parses the reply at the start of `in`; `ended` says the peer closed the
// stream. A reply without Content-Length runs to the end of the stream,
// except 1xx, 204 and 304, which never carry a body.
ReplyState parseReply(const std::string& in, bool ended);

// Keep-alive connections that have each had one request answered and then
// stay open without sending anything, as idle browsers or nodes hold them.
class IdleConnections {
 public:
  // Opens `count` connections to 127.0.0.1:`port`, sends `request` on each
  // and waits up to `timeoutMs` for the replies. Every connection that
  // could be opened is kept, answered or not.
  IdleConnections(int port, int count, const std::string& request, int timeoutMs);
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // Returns how many connections were opened and kept.
  int open() const { return static_cast<int>(fds_.size()); }
  // Returns how many got their whole reply, keep-alive, in time.
  int answered() const { return answered_; }
  // Returns how many of the kept connections the server has not closed.
  int stillOpen() const;

 private:
  std::vector<int> fds_;
  int answered_ = 0;
};
