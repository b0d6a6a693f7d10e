// The HTTP server's front door: how connections are taken, read and ended,
// whatever a client sends.
//
// GuardedServer is the library's server with its own accept loop and its own
// keep-alive loop over a stream of its own. It holds every client to bounds
// the library lacks: a request head (request line and header lines) is
// capped in bytes and lines (431, connection closed) and must arrive whole
// within a deadline counted from its first byte (408), not per read; a
// request body must arrive within a deadline too; a client address holds at
// most a fixed number of connections (more are answered 503 and closed
// before anything is read); a chunked body is decoded here, whatever the case
// of its header, held to the form limit (or refused unread when it is not a
// form) and handed to the library with its length; more than a few byte
// ranges are ignored (the whole reply, as the HTTP rules allow). Bytes of a
// next request that arrive with the current one (pipelining) are kept, so
// each pipelined request is answered in order. requestStop ends listening
// gracefully: no new connections, requests whose head has begun finish, idle
// connections close, and after a grace period what is left is cut.
//
// The library's own limits stay in force behind these (request line 8192
// bytes: 414; a header line 8192: 400; payload of announced length: 413;
// form bodies 8192: 413).
//
// Thread safety: listen runs on one thread; requestStop may be called from
// any thread, also before listen and from a signal-waiting thread; every
// other member is for the set-up before listen.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class Workers;

struct GuardLimits {
  // Request line and header lines of one request, CRLFs included.
  std::size_t headBytes = 32 * 1024;
  std::size_t headLines = 100;
  // From the first byte of a head to its blank line.
  std::chrono::milliseconds headDeadline{10000};
  // From the first byte of a head to the last byte of its body.
  std::chrono::milliseconds requestDeadline{30000};
  // Byte ranges honoured in one request; with more the whole reply is sent.
  std::size_t maxRanges = 8;
  // Connections open at once from one client address.
  std::size_t perAddress = 512;
  // A chunked form body, decoded (the library's limit for form bodies).
  std::size_t formBodyBytes = 8192;
  // How long requests in flight may take once a stop is asked for.
  std::chrono::milliseconds stopGrace{10000};
};

// What a look at the start of a buffer finds.
struct HeadScan {
  enum class Kind { incomplete, complete, tooLarge, lineTooLong };
  Kind kind = Kind::incomplete;
  // complete: the bytes of the head, blank line included.
  std::size_t size = 0;
};

// Looks for a whole request head at the start of `buffer` the way the
// library reads one: lines end at LF, the head ends at the first line that
// is exactly CRLF after the request line. tooLarge when the head has more
// than `limits.headLines` header lines or `limits.headBytes` bytes before it
// is complete; lineTooLong when the request line alone is over
// `limits.headBytes`.
HeadScan scanHead(const std::string& buffer, const GuardLimits& limits);

// What decoding a chunked body found.
enum class ChunkedBody { complete, tooLarge, malformed, cut };

// Decodes a chunked body taken byte by byte from `next` (which returns false
// when no more bytes come) into `body` (overwritten). Stops reading as soon
// as the data would pass `limit` bytes (tooLarge), a size line or trailer is
// malformed or too long (malformed), or `next` fails (cut).
ChunkedBody decodeChunked(const std::function<bool(char&)>& next, std::size_t limit,
                          std::string& body);

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(GuardLimits limits = GuardLimits());
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // Binds host:port (the socket options set on the server apply), listens
  // with the system's backlog and serves until requestStop; then lets
  // requests in flight finish for up to the grace period, cuts the
  // connections still open and joins the workers. Returns false at once when
  // the port cannot be bound; true after a stop.
  bool listen(const std::string& host, int port);

  // Asks a running or later listen to stop. Async-signal-safe.
  void requestStop();

  // Returns the number of connections refused for their address so far.
  std::size_t refusedConnections() const;

 private:
  class Connection;

  bool process_and_close_socket(socket_t sock) override;
  void acceptLoop();
  // Serves one admitted connection until it ends.
  void serve(Connection& connection);
  bool admit(const std::string& address);
  void release(const std::string& address, socket_t sock);
  void cutOpenConnections();

  const GuardLimits limits_;
  // Readable once a stop is asked for; every wait of the server watches it.
  int stopFd_ = -1;
  std::unique_ptr<Workers> workers_;

  mutable std::mutex mutex_;
  std::condition_variable allClosed_;
  std::map<std::string, std::size_t> perAddress_;
  std::set<socket_t> open_;
  std::size_t refused_ = 0;
};

// Holds the process to kMallocArenas malloc arenas. Each arena reserves
// 64 MiB of address space and glibc makes up to eight per processor as
// threads allocate at once, so with many worker threads the arenas, not the
// threads' stacks, use up a capped address space and threads can no longer
// start. Call at start, before other threads.
constexpr int kMallocArenas = 2;
void limitMallocArenas();

// Turns SIGTERM and SIGINT into a call of `onStop` on an owned thread.
//
// Construct it before any other thread starts: it blocks both signals in the
// calling thread, and threads started later inherit that, so only its own
// thread takes them. Used by one thread.
class StopSignals {
 public:
  explicit StopSignals(std::function<void()> onStop);
  // Ends and joins its thread (without calling onStop when no signal came).
  // The signals stay blocked: a second one while the process ends is
  // ignored rather than cutting the ending short.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::function<void()> onStop_;
  std::thread thread_;
  int signalFd_ = -1;
  // Written by the destructor, so the thread knows the wake-up is not a stop.
  int wakeFd_ = -1;
};
