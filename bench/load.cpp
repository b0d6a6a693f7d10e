#include "load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// A socket with TCP_NODELAY, as a node's or browser's stack would send a
// small request at once; `nonBlocking` for the event loop.
int newSocket(bool nonBlocking) {
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

// `prefix` must be in lower case, since only the text is lowered. A text too short for the prefix
// gives false before any character is compared.
bool startsWithIgnoringCase(const std::string& text, std::size_t at, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  if (at + n > text.size()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at + i])));
    if (a != prefix[i]) return false;
  }
  return true;
}

// `nameLength` includes the colon, so it is 15 for "content-length:". Blanks before the value are
// skipped, those after it are kept, and a header without a value gives an empty string.
std::string headerValue(const std::string& in, std::size_t lineStart, std::size_t lineEnd,
                        std::size_t nameLength) {
  std::size_t begin = lineStart + nameLength;
  while (begin < lineEnd && (in[begin] == ' ' || in[begin] == '\t')) ++begin;
  return in.substr(begin, lineEnd - begin);
}

// One client of the event loop.
struct Client {
  int fd = -1;
  enum class Phase { connecting, writing, reading } phase = Phase::writing;
  bool active = false;         // a request is in flight
  std::uint32_t watching = 0;  // the events the epoll set waits for
  std::string out;
  // Bytes of `out` the kernel has taken; a partial send goes on from here.
  std::size_t written = 0;
  std::string in;
  // Set before the connect, so the latency of a request on a new connection includes the
  // handshake.
  Clock::time_point issued;
};

struct Shared {
  const LoadPlan* plan = nullptr;
  std::atomic<std::uint64_t> issued{0};
  Clock::time_point deadline;
};

// Runs a share of the clients on one thread with one epoll set.
class Loop {
 public:
  // The vector gets its final size here and must not grow later, because the epoll events carry
  // pointers to its elements.
  Loop(Shared& shared, int clients)
      : shared_(shared), plan_(*shared.plan), clients_(static_cast<std::size_t>(clients)) {}

  LoadResult run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    const Clock::time_point begin = Clock::now();
    for (Client& c : clients_) issue(c);
    std::vector<epoll_event> events(64);
    Clock::time_point nextExpiry = begin;
    // Reaches 0 when issue has retired every client, so nothing is in flight and nothing is left
    // to start. If the budget or the time is spent from the outset, the loop is skipped.
    while (active_ > 0) {
      // Waits 5 ms at most, so that time-outs are noticed even when no socket reports anything.
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 5);
      for (int i = 0; i < n; ++i) {
        handle(*static_cast<Client*>(events[static_cast<std::size_t>(i)].data.ptr),
               events[static_cast<std::size_t>(i)].events);
      }
      const Clock::time_point now = Clock::now();
      // expire walks through all clients, so it runs at most once in 5 ms and not after every
      // wake-up.
      if (now >= nextExpiry) {
        expire(now);
        nextExpiry = now + std::chrono::milliseconds(5);
      }
    }
    for (Client& c : clients_) closeClient(c);
    ::close(epoll_);
    result_.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return std::move(result_);
  }

 private:
  // Takes the next request number from the budget; false when the budget or
  // the time is spent.
  bool take(std::uint64_t& n) {
    if (Clock::now() >= shared_.deadline) return false;
    // A limit of 100 hands out the numbers 0 to 99 across all threads. Refused takes count too, so
    // the counter may end above the limit.
    n = shared_.issued.fetch_add(1);
    return n < plan_.maxRequests;
  }

  void closeClient(Client& c) {
    if (c.fd < 0) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    c.watching = 0;
  }

  void watch(Client& c, std::uint32_t what) {
    if (c.watching == what) return;
    epoll_event ev{};
    ev.events = what;
    ev.data.ptr = &c;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    c.watching = what;
  }

  void setActive(Client& c, bool active) {
    // Counts only a real change: after a reply, a failure or a time-out, issue marks a client
    // active that still is.
    if (c.active != active) active_ += active ? 1 : -1;
    c.active = active;
  }

  // Starts the client's next request, or leaves it inactive when the budget
  // or the time is spent. A connection refused at once counts as a failure
  // and the next request is tried.
  void issue(Client& c) {
    std::uint64_t n = 0;
    while (take(n)) {
      setActive(c, true);
      c.issued = Clock::now();
      c.out = plan_.request(n, plan_.keepAlive);
      c.written = 0;
      c.in.clear();
      // Only finish leaves a connection open for the next request; fail and expire close it first.
      if (c.fd >= 0) {
        // The connection is idle, so its send buffer has room now.
        c.phase = Client::Phase::writing;
        write(c);
        return;
      }
      if (connect(c)) return;
      // The failed try has used up a request number, so this loop ends even when nobody listens on
      // the port.
      ++result_.failures;
      closeClient(c);
    }
    setActive(c, false);
    closeClient(c);
  }

  bool connect(Client& c) {
    c.fd = newSocket(true);
    if (c.fd < 0) return false;
    ++result_.connects;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = &c;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
    c.watching = EPOLLOUT;
    const sockaddr_in addr = loopback(plan_.port);
    const int rc = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno != EINPROGRESS) return false;
    // Also set when connect succeeded at once: the socket is then writable, so the next epoll_wait
    // reports it and handle goes on to the write.
    c.phase = Client::Phase::connecting;
    return true;
  }

  // The connection is closed before the next request, so that leftovers of a broken reply cannot
  // be read as the next one's. A closed client takes the connect path in issue, which returns to
  // the event loop instead of recursing further.
  void fail(Client& c) {
    ++result_.failures;
    closeClient(c);
    issue(c);
  }

  void handle(Client& c, std::uint32_t events) {
    if (!c.active || c.fd < 0) return;
    if (c.phase == Client::Phase::connecting) {
      // For a non-blocking connect, SO_ERROR tells how it ended; 0 means that the connection
      // stands.
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) return fail(c);
      c.phase = Client::Phase::writing;
    }
    if (c.phase == Client::Phase::writing) return write(c);
    read(c);
  }

  void write(Client& c) {
    while (c.written < c.out.size()) {
      const ssize_t n =
          ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
      // The send buffer is full. If 150 of 200 bytes went out, the next EPOLLOUT event resumes at
      // byte 150.
      if (n < 0 && errno == EAGAIN) return watch(c, EPOLLOUT);
      if (n <= 0) return fail(c);
      c.written += static_cast<std::size_t>(n);
    }
    // EPOLLOUT must be dropped here: epoll is level-triggered, so a socket with room to send would
    // wake the loop again and again while the reply is awaited.
    c.phase = Client::Phase::reading;
    watch(c, EPOLLIN);
  }

  void read(Client& c) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EAGAIN) return;
      if (n > 0) c.in.append(buffer, static_cast<std::size_t>(n));
      // True at the end of the stream and on a receive error. A reply without a Content-Length is
      // completed by this; one that is still short then counts as a failure, as does a close
      // before the first byte.
      const bool ended = n <= 0;
      const ReplyState reply = parseReply(c.in, ended);
      if (reply.malformed || (ended && !reply.complete)) return fail(c);
      if (reply.complete) return finish(c, reply);
      // A short read took all there was; wait for more.
      if (static_cast<std::size_t>(n) < sizeof buffer) return;
    }
  }

  void finish(Client& c, const ReplyState& reply) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.issued).count();
    result_.latencyMicros.push_back(static_cast<std::uint32_t>(micros));
    ++result_.completed;
    ++result_.statuses[reply.status];
    result_.bodyBytes += reply.bodyBytes;
    // Keeping a connection the server is about to close would make the next request on it fail.
    if (reply.serverCloses || !plan_.keepAlive) closeClient(c);
    issue(c);
  }

  void expire(Clock::time_point now) {
    for (Client& c : clients_) {
      // A client restarted in this pass gets a newer `issued` and is left alone. A time-out adds
      // no latency, and its connection is closed because a late reply would otherwise be taken for
      // the next request's.
      if (!c.active || now - c.issued < std::chrono::milliseconds(plan_.timeoutMs)) continue;
      ++result_.timeouts;
      closeClient(c);
      issue(c);
    }
  }

  Shared& shared_;
  const LoadPlan& plan_;
  std::vector<Client> clients_;
  int epoll_ = -1;
  int active_ = 0;
  LoadResult result_;
};

// Ends without the blank line, so that callers can add headers and must close the block
// themselves. HTTP/1.1 keeps connections open by default, so only closing needs a header.
std::string head(const std::string& requestLine, int port, bool keepAlive) {
  std::string text = requestLine + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!keepAlive) text += "Connection: close\r\n";
  return text;
}

}  // namespace

std::uint64_t LoadResult::count(int status) const {
  const auto it = statuses.find(status);
  return it == statuses.end() ? 0 : it->second;
}

// Looks at completed replies only; time-outs and failures are counted apart.
std::uint64_t LoadResult::non200() const { return completed - count(200); }

double LoadResult::perSecond() const {
  return seconds > 0 ? static_cast<double>(completed) / seconds : 0;
}

// Adds the seconds too, which fits runs made one after the other. runLoad replaces that sum, as
// its parts overlap in time.
void LoadResult::add(const LoadResult& later) {
  completed += later.completed;
  for (const auto& s : later.statuses) statuses[s.first] += s.second;
  timeouts += later.timeouts;
  failures += later.failures;
  connects += later.connects;
  bodyBytes += later.bodyBytes;
  seconds += later.seconds;
  latencyMicros.insert(latencyMicros.end(), later.latencyMicros.begin(), later.latencyMicros.end());
}

LoadResult runLoad(const LoadPlan& plan) {
  Shared shared;
  shared.plan = &plan;
  shared.deadline =
      Clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(plan.maxSeconds * 1e6));
  const int threads = std::max(1, std::min(plan.threads, plan.clients));
  std::vector<LoadResult> parts(static_cast<std::size_t>(threads));
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    // The first threads take the remainder: 10 clients on 4 threads become 3, 3, 2 and 2.
    const int share = plan.clients / threads + (t < plan.clients % threads ? 1 : 0);
    running.emplace_back([&shared, &parts, t, share] {
      // `parts` has its full size before the first thread starts and each thread writes to its own
      // slot, so no lock is needed.
      parts[static_cast<std::size_t>(t)] = Loop(shared, share).run();
    });
  }
  for (std::thread& t : running) t.join();
  // The threads ran side by side: counts add up, the time is the longest.
  LoadResult total;
  double longest = 0;
  for (const LoadResult& part : parts) {
    total.add(part);
    longest = std::max(longest, part.seconds);
  }
  total.seconds = longest;
  return total;
}

// The number alone decides the body, so equal runs send equal readings: n = 20 gives ESP4 with
// airPressure 1010, lumen 240 and humidity 80.
std::string readingRequest(int port, std::uint64_t n, bool keepAlive) {
  const std::string body = "Nodename=ESP" + std::to_string(n % 16) +
                           "&airPressure=" + std::to_string(990 + n % 47) +
                           "&lumen=" + std::to_string(100 + (n * 7) % 800) +
                           "&humidity=" + std::to_string(20 + (n * 3) % 61);
  return head("POST /postData HTTP/1.1", port, keepAlive) +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string getRequest(int port, const std::string& target, bool keepAlive) {
  return head("GET " + target + " HTTP/1.1", port, keepAlive) + "\r\n";
}

std::string postRequest(int port, const std::string& target, const std::string& type,
                        const std::string& body, bool keepAlive) {
  return head("POST " + target + " HTTP/1.1", port, keepAlive) + "Content-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

ReplyState parseReply(const std::string& in, bool ended) {
  ReplyState state;
  const std::size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    state.malformed = ended && !in.empty();
    return state;
  }
  if (in.compare(0, 5, "HTTP/") != 0) {
    state.malformed = true;
    return state;
  }
  const std::size_t space = in.find(' ');
  if (space == std::string::npos || space + 4 > headEnd) {
    state.malformed = true;
    return state;
  }
  state.status = std::atoi(in.c_str() + space + 1);
  bool hasLength = false;
  std::size_t length = 0;
  std::size_t line = in.find("\r\n") + 2;
  while (line < headEnd) {
    const std::size_t lineEnd = in.find("\r\n", line);
    if (startsWithIgnoringCase(in, line, "content-length:")) {
      hasLength = true;
      length = std::strtoull(headerValue(in, line, lineEnd, 15).c_str(), nullptr, 10);
    } else if (startsWithIgnoringCase(in, line, "connection:")) {
      const std::string value = headerValue(in, line, lineEnd, 11);
      state.serverCloses = startsWithIgnoringCase(value, 0, "close");
    }
    line = lineEnd + 2;
  }
  const std::size_t have = in.size() - (headEnd + 4);
  if (state.status == 204 || state.status == 304 || (state.status >= 100 && state.status < 200)) {
    // These replies never carry a body, whatever the headers say (the
    // peers' writes answer 204 without a length).
    state.complete = true;
    state.bodyBytes = 0;
  } else if (hasLength) {
    state.complete = have >= length;
    state.bodyBytes = length;
  } else {
    state.complete = ended;
    state.bodyBytes = have;
    state.serverCloses = true;
  }
  return state;
}

IdleConnections::IdleConnections(int port, int count, const std::string& request, int timeoutMs) {
  // Splits the limit for the socket option: 1500 ms become 1 s and 500000 microseconds. On Linux a
  // send time-out bounds a blocking connect as well.
  const timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  for (int i = 0; i < count; ++i) {
    const int fd = newSocket(false);
    if (fd < 0) continue;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      fds_.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  // All requests are out before any reply is awaited, as a page's parallel
  // requests would be.
  std::vector<std::string> in(fds_.size());
  std::vector<bool> done(fds_.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (answered_ < static_cast<int>(fds_.size()) && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> watch;
    // Maps a position in `watch` back to the connection, since finished ones are left out. Polling
    // those as well would return at once whenever the server has closed one.
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (done[i]) continue;
      watch.push_back({fds_[i], POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(watch.data(), watch.size(), 10) <= 0) continue;
    for (std::size_t k = 0; k < watch.size(); ++k) {
      if (watch[k].revents == 0) continue;
      const std::size_t i = which[k];
      char buffer[4096];
      const ssize_t n = ::recv(fds_[i], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) in[i].append(buffer, static_cast<std::size_t>(n));
      // Only n == 0 is the end of the stream; after a negative n the connection is looked at again
      // in the next round.
      const ReplyState reply = parseReply(in[i], n == 0);
      if (reply.complete || reply.malformed || n == 0) {
        done[i] = true;
        // Counts a connection only if its reply was complete and the server means to keep it open.
        if (reply.complete && !reply.serverCloses) ++answered_;
      }
    }
  }
}

IdleConnections::~IdleConnections() {
  for (const int fd : fds_) ::close(fd);
}

int IdleConnections::stillOpen() const {
  int open = 0;
  for (const int fd : fds_) {
    char byte = 0;
    // Peeking leaves the data in place, so the check can be repeated. An open but quiet connection
    // gives EAGAIN, unread data also counts as open, and 0 means that the server has closed.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == EAGAIN)) ++open;
  }
  return open;
}
