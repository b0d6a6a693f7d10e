#include "http/front_door.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include "util/workers.h"

namespace {

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point when) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

int msOf(time_t sec, time_t usec) {
  return static_cast<int>(std::min<long long>(INT_MAX, sec * 1000LL + usec / 1000));
}

// Waits up to `timeoutMs` for `events` on `fd`, or for `stopFd` to become
// readable when it is not -1. Returns 1 when fd is ready, 0 on a time-out, -1
// on a stop or an error.
int waitFor(int fd, short events, int stopFd, int timeoutMs) {
  pollfd watched[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const int n = ::poll(watched, stopFd >= 0 ? 2 : 1, msUntil(end));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (stopFd >= 0 && watched[1].revents != 0) return -1;
    return 1;
  }
}

bool stopAsked(int stopFd) {
  pollfd p{stopFd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::string addressText(const sockaddr_storage& addr, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  return text;
}

// The address and port of one end of a socket ("" and 0 when unknown).
std::string endpointOf(int fd, int (*name)(int, sockaddr*, socklen_t*), int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  port = 0;
  return name(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? addressText(addr, port)
                                                                 : std::string();
}

std::string plainReply(const char* statusLine, const std::string& text) {
  return std::string("HTTP/1.1 ") + statusLine +
         "\r\nConnection: close\r\nContent-Type: text/plain\r\n"
         "X-Content-Type-Options: nosniff\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

// Sends what the socket takes within a second; a client that reads nothing
// gets no more time than that.
void sendBriefly(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size() && waitFor(fd, POLLOUT, -1, 1000) == 1) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string trimmedLower(const std::string& value) {
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t");
  std::string out = first == std::string::npos ? "" : value.substr(first, last - first + 1);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::size_t kChunkLineBytes = 1024;

// Returns the Accept-Encoding value without its "br" codings. The library
// compresses every reply that is not streamed anew, and with brotli at its
// highest quality: a chart page of 150 kB then cost a worker 0.29 s against
// 0.09 s with gzip (which it picks next) and 0.07 s uncompressed.
std::string withoutBrotli(const std::string& value) {
  std::string kept;
  std::size_t begin = 0;
  while (begin <= value.size()) {
    std::size_t end = value.find(',', begin);
    if (end == std::string::npos) end = value.size();
    const std::string coding = value.substr(begin, end - begin);
    const std::string name = trimmedLower(coding.substr(0, coding.find(';')));
    if (name != "br" && !name.empty()) kept += (kept.empty() ? "" : ",") + coding;
    begin = end + 1;
  }
  return kept;
}

// The library matches a Range value with a regular expression whose
// recursion grows with the value's length: a few kilobytes overflow a
// worker's stack. A value this long holds more ranges than are honoured.
constexpr std::size_t kRangeValueBytes = 200;

bool isRangeLine(const std::string& buffer, std::size_t from, std::size_t to) {
  static const char kName[] = "range:";
  const std::size_t n = sizeof kName - 1;
  if (to - from < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(buffer[from + i])) != kName[i]) return false;
  }
  return true;
}

// Removes the Range lines of the head (the first `headSize` bytes of
// `buffer`) that ask for more than `maxRanges` ranges or are too long to
// parse safely; the reply is then the whole content. Returns the new size of
// the head.
std::size_t dropExcessRanges(std::string& buffer, std::size_t headSize, std::size_t maxRanges) {
  std::size_t pos = buffer.find('\n') + 1;
  while (pos < headSize) {
    const std::size_t end = buffer.find('\n', pos) + 1;
    if (isRangeLine(buffer, pos, end)) {
      const auto commas = std::count(buffer.begin() + static_cast<std::ptrdiff_t>(pos),
                                     buffer.begin() + static_cast<std::ptrdiff_t>(end), ',');
      if (end - pos > kRangeValueBytes || static_cast<std::size_t>(commas) >= maxRanges) {
        buffer.erase(pos, end - pos);
        headSize -= end - pos;
        continue;
      }
    }
    pos = end;
  }
  return headSize;
}
constexpr std::size_t kTrailerLines = 100;

}  // namespace

HeadScan scanHead(const std::string& buffer, const GuardLimits& limits) {
  std::size_t nl = buffer.find('\n');
  if (nl == std::string::npos) {
    return {
        buffer.size() > limits.headBytes ? HeadScan::Kind::lineTooLong : HeadScan::Kind::incomplete,
        0};
  }
  if (nl + 1 > limits.headBytes) return {HeadScan::Kind::lineTooLong, 0};
  std::size_t pos = nl + 1;
  std::size_t lines = 0;
  for (;;) {
    nl = buffer.find('\n', pos);
    if (nl == std::string::npos) {
      return {
          buffer.size() > limits.headBytes ? HeadScan::Kind::tooLarge : HeadScan::Kind::incomplete,
          0};
    }
    if (nl + 1 > limits.headBytes) return {HeadScan::Kind::tooLarge, 0};
    if (nl == pos + 1 && buffer[pos] == '\r') return {HeadScan::Kind::complete, nl + 1};
    if (++lines > limits.headLines) return {HeadScan::Kind::tooLarge, 0};
    pos = nl + 1;
  }
}

ChunkedBody decodeChunked(const std::function<bool(char&)>& next, std::size_t limit,
                          std::string& body) {
  body.clear();
  std::string line;
  // 1: a line; 0: no more bytes; -1: a line too long.
  const auto readLine = [&]() {
    line.clear();
    char c = 0;
    for (;;) {
      if (!next(c)) return 0;
      if (c == '\n') break;
      line += c;
      if (line.size() > kChunkLineBytes) return -1;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return 1;
  };
  for (;;) {
    int got = readLine();
    if (got <= 0) return got == 0 ? ChunkedBody::cut : ChunkedBody::malformed;
    const std::size_t digits = line.find_first_not_of("0123456789abcdefABCDEF");
    const std::size_t count = digits == std::string::npos ? line.size() : digits;
    if (count == 0 || count > 15) return ChunkedBody::malformed;
    if (digits != std::string::npos && line[digits] != ';' && line[digits] != ' ' &&
        line[digits] != '\t') {
      return ChunkedBody::malformed;
    }
    const std::size_t size = std::stoull(line.substr(0, count), nullptr, 16);
    if (size == 0) break;
    if (size > limit - body.size()) return ChunkedBody::tooLarge;
    for (std::size_t i = 0; i < size; ++i) {
      char c = 0;
      if (!next(c)) return ChunkedBody::cut;
      body += c;
    }
    got = readLine();
    if (got <= 0) return got == 0 ? ChunkedBody::cut : ChunkedBody::malformed;
    if (!line.empty()) return ChunkedBody::malformed;
  }
  for (std::size_t i = 0; i < kTrailerLines; ++i) {
    const int got = readLine();
    if (got <= 0) return got == 0 ? ChunkedBody::cut : ChunkedBody::malformed;
    if (line.empty()) return ChunkedBody::complete;
  }
  return ChunkedBody::malformed;
}

// One admitted connection: the socket, the bytes read from it but not yet
// taken, and the deadlines of the request being read. Closing the socket and
// giving back its address's slot happen in the destructor, on whichever
// thread drops the last reference (a worker, or the queue at shutdown).
class GuardedServer::Connection : public httplib::Stream {
 public:
  enum class Head { ready, gone, late, tooLarge, lineTooLong };

  Connection(GuardedServer& server, socket_t fd, std::string address)
      : server_(server), fd_(fd), address_(std::move(address)) {}

  ~Connection() override {
    server_.release(address_, fd_);
    if (linger_) {
      // The client may still be sending what the refusal left unread;
      // closing now would reset the connection and could destroy the reply
      // before the client reads it. Take in a little first.
      ::shutdown(fd_, SHUT_WR);
      char sink[16384];
      std::size_t drained = 0;
      const Clock::time_point end = Clock::now() + std::chrono::milliseconds(1000);
      while (drained < (1u << 20) && waitFor(fd_, POLLIN, -1, msUntil(end)) == 1) {
        const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
      }
    } else {
      ::shutdown(fd_, SHUT_RDWR);
    }
    ::close(fd_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_readable() const override {
    return available() > 0 || waitFor(fd_, POLLIN, -1, readTimeoutMs()) == 1;
  }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, -1, writeTimeoutMs()) == 1; }

  ssize_t read(char* ptr, std::size_t size) override {
    if (refused_) return -1;
    if (available() == 0 && !fill(requestEnd_)) return -1;
    const std::size_t n = std::min(size, available());
    std::memcpy(ptr, buffer_.data() + taken_, n);
    taken_ += n;
    headLeft_ -= std::min(headLeft_, n);
    if (taken_ == buffer_.size()) {
      buffer_.clear();
      taken_ = 0;
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (waitFor(fd_, POLLOUT, -1, writeTimeoutMs()) != 1) return -1;
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = endpointOf(fd_, &::getpeername, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = endpointOf(fd_, &::getsockname, port);
  }
  // The library refuses (500) a request whose socket number does not fit
  // select()'s set, although this stream never selects; the socket is only
  // reported when it fits.
  socket_t socket() const override { return fd_ < FD_SETSIZE ? fd_ : INVALID_SOCKET; }

  // Waits for the next request head: up to `idleMs` for its first byte
  // (ending the wait early on a stop), then up to the head deadline for the
  // rest. Bytes already here (a pipelined request) count as a first byte.
  Head awaitHead(int idleMs) {
    buffer_.erase(0, taken_);
    taken_ = 0;
    // A connection that waited in the queue for a thread has used its time
    // there: its first request's waits count from when it was accepted.
    const bool first = first_;
    const Clock::time_point from = first ? accepted_ : Clock::now();
    first_ = false;
    if (buffer_.empty()) {
      const int wait = msUntil(from + std::chrono::milliseconds(idleMs));
      if (waitFor(fd_, POLLIN, server_.stopFd_, wait) != 1) return Head::gone;
      if (!receive()) return Head::gone;
    }
    const Clock::time_point start = first ? from : Clock::now();
    const Clock::time_point headEnd = start + server_.limits_.headDeadline;
    requestEnd_ = start + server_.limits_.requestDeadline;
    for (;;) {
      const HeadScan scan = scanHead(buffer_, server_.limits_);
      switch (scan.kind) {
        case HeadScan::Kind::complete:
          headLeft_ = dropExcessRanges(buffer_, scan.size, server_.limits_.maxRanges);
          return Head::ready;
        case HeadScan::Kind::tooLarge:
          return Head::tooLarge;
        case HeadScan::Kind::lineTooLong:
          return Head::lineTooLong;
        case HeadScan::Kind::incomplete:
          break;
      }
      if (Clock::now() >= headEnd) return Head::late;
      // A per-read time-out inside a head ends it the same way as the
      // deadline; a peer that closed is simply gone.
      if (!fill(headEnd)) return peerClosed_ ? Head::gone : Head::late;
    }
  }

  // Called by the library once the head is parsed, before routing.
  void prepare(httplib::Request& req) {
    if (req.ranges.size() > server_.limits_.maxRanges) req.ranges.clear();
    if (req.has_header("Accept-Encoding")) {
      const std::string codings = withoutBrotli(req.get_header_value("Accept-Encoding"));
      req.headers.erase("Accept-Encoding");
      if (!codings.empty()) req.set_header("Accept-Encoding", codings);
    }
    // No route takes multipart bodies, and the library parses their part
    // headers with regular expressions whose recursion a long header line
    // can drive past a worker's stack: such a body is refused unread.
    const bool multipart =
        trimmedLower(req.get_header_value("Content-Type")).rfind("multipart/", 0) == 0;
    if (!multipart && !req.has_header("Transfer-Encoding")) return;
    const bool chunked = req.get_header_value_count("Transfer-Encoding") == 1 &&
                         trimmedLower(req.get_header_value("Transfer-Encoding")) == "chunked";
    const bool form =
        req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
    // The chunked framing wins over any announced length.
    req.headers.erase("Transfer-Encoding");
    req.headers.erase("Content-Length");
    if (multipart) {
      req.headers.erase("Content-Type");
      req.set_header("Content-Type", "application/octet-stream");
    }
    if (chunked && form && !multipart) {
      if (req.get_header_value("Expect") == "100-continue") {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        write(kContinue, sizeof kContinue - 1);
        req.headers.erase("Expect");
      }
      std::string body;
      const auto next = [this](char& c) {
        if (available() == 0 && !fill(requestEnd_)) return false;
        c = buffer_[taken_++];
        return true;
      };
      if (decodeChunked(next, server_.limits_.formBodyBytes, body) == ChunkedBody::complete) {
        // The library now reads the decoded body as one of announced length.
        req.set_header("Content-Length", std::to_string(body.size()));
        buffer_.insert(taken_, body);
        return;
      }
    }
    // Refused unread: an announced length over the payload limit makes the
    // library answer 413 before any handler, and this stream gives it no
    // bytes of the body; the connection then closes.
    req.set_header("Content-Length", std::to_string(server_.payload_max_length_ + 1));
    req.headers.erase("Connection");
    req.set_header("Connection", "close");
    refused_ = true;
  }

  // Answers a refused head and marks the connection for a lingering close.
  void refuse(const char* statusLine, const std::string& text) {
    sendBriefly(fd_, plainReply(statusLine, text));
    linger_ = true;
  }

  bool refused() const { return refused_; }
  // Whether the library stopped reading inside the head (it refused a line
  // of it): what is left cannot be read as a next request.
  bool headUnread() const { return headLeft_ > 0; }
  void lingerOnClose() { linger_ = true; }

 private:
  std::size_t available() const { return buffer_.size() - taken_; }
  int readTimeoutMs() const { return msOf(server_.read_timeout_sec_, server_.read_timeout_usec_); }
  int writeTimeoutMs() const {
    return msOf(server_.write_timeout_sec_, server_.write_timeout_usec_);
  }

  // Reads what has arrived; false when the peer closed or failed.
  bool receive() {
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        peerClosed_ = true;
        return false;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  // Waits for more bytes, for no longer than the read time-out or `end`.
  bool fill(Clock::time_point end) {
    const int wait = std::min(readTimeoutMs(), msUntil(end));
    if (wait <= 0 || waitFor(fd_, POLLIN, -1, wait) != 1) return false;
    return receive();
  }

  GuardedServer& server_;
  const socket_t fd_;
  const std::string address_;
  std::string buffer_;
  std::size_t taken_ = 0;
  // Bytes of the current head not yet read by the library.
  std::size_t headLeft_ = 0;
  const Clock::time_point accepted_ = Clock::now();
  bool first_ = true;
  Clock::time_point requestEnd_ = Clock::now();
  bool refused_ = false;
  bool linger_ = false;
  bool peerClosed_ = false;
};

GuardedServer::GuardedServer(GuardLimits limits)
    : limits_(limits), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

GuardedServer::~GuardedServer() {
  if (stopFd_ >= 0) ::close(stopFd_);
}

void GuardedServer::requestStop() {
  const std::uint64_t one = 1;
  if (stopFd_ >= 0 && ::write(stopFd_, &one, sizeof one) < 0) {
    // Only a full counter fails, and then a stop is already asked for.
  }
}

std::size_t GuardedServer::refusedConnections() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return refused_;
}

bool GuardedServer::admit(const std::string& address) {
  const std::lock_guard<std::mutex> hold(mutex_);
  std::size_t& count = perAddress_[address];
  if (count >= limits_.perAddress) {
    ++refused_;
    return false;
  }
  ++count;
  return true;
}

void GuardedServer::release(const std::string& address, socket_t sock) {
  const std::lock_guard<std::mutex> hold(mutex_);
  open_.erase(sock);
  const auto it = perAddress_.find(address);
  if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
  if (open_.empty()) allClosed_.notify_all();
}

void GuardedServer::cutOpenConnections() {
  // A socket leaves open_ before it is closed, so every number here is still
  // the connection's own.
  const std::lock_guard<std::mutex> hold(mutex_);
  for (const socket_t sock : open_) ::shutdown(sock, SHUT_RDWR);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  int port = 0;
  const std::string address = endpointOf(sock, &::getpeername, port);
  if (!admit(address)) {
    ::close(sock);
    return false;
  }
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    open_.insert(sock);
  }
  Connection connection(*this, sock, address);
  serve(connection);
  return true;
}

void GuardedServer::serve(Connection& connection) {
  const int idleMs = msOf(keep_alive_timeout_sec_, 0);
  for (std::size_t served = 0; served < keep_alive_max_count_; ++served) {
    switch (connection.awaitHead(idleMs)) {
      case Connection::Head::ready:
        break;
      case Connection::Head::gone:
        return;
      case Connection::Head::late:
        return connection.refuse("408 Request Timeout", "request head not received in time\n");
      case Connection::Head::tooLarge:
        return connection.refuse("431 Request Header Fields Too Large",
                                 "request header fields too large\n");
      case Connection::Head::lineTooLong:
        return connection.refuse("414 URI Too Long", "request line too long\n");
    }
    const bool last = served + 1 == keep_alive_max_count_ || stopAsked(stopFd_);
    bool closed = false;
    const bool written = process_request(connection, last, closed,
                                         [&](httplib::Request& req) { connection.prepare(req); });
    const bool broken = connection.refused() || connection.headUnread();
    if (broken) connection.lingerOnClose();
    if (!written || closed || last || broken) return;
  }
}

void GuardedServer::acceptLoop() {
  for (;;) {
    pollfd watched[2] = {{svr_sock_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int n = ::poll(watched, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || watched[1].revents != 0) return;
    if ((watched[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    if ((watched[0].revents & POLLIN) == 0) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const socket_t sock =
        ::accept4(svr_sock_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (sock < 0) {
      // Out of descriptors or memory: the connection stays in the backlog
      // until some are free again.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    int port = 0;
    bool owned = false;
    try {
      const std::string address = addressText(addr, port);
      if (!admit(address)) {
        const std::string busy =
            plainReply("503 Service Unavailable", "too many connections from this address\n");
        ::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(sock);
        continue;
      }
      {
        const std::lock_guard<std::mutex> hold(mutex_);
        open_.insert(sock);
      }
      const int yes = 1;
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      std::shared_ptr<Connection> connection;
      try {
        connection = std::make_shared<Connection>(*this, sock, address);
      } catch (...) {
        release(address, sock);
        throw;
      }
      owned = true;
      workers_->enqueue([this, connection] {
        try {
          serve(*connection);
        } catch (const std::exception&) {
          // Out of memory while reading or answering (the library lets its
          // own allocation failures through): this connection ends, the
          // server goes on.
        }
      });
    } catch (const std::exception&) {
      // Out of memory for this connection: it is closed (by its owner once
      // it has one), the server goes on.
      if (!owned) ::close(sock);
    }
  }
}

bool GuardedServer::listen(const std::string& host, int port) {
  if (!bind_to_port(host, port)) return false;
  // The library listens with a backlog of 5: a burst of new connections
  // would overflow it and be dropped by the kernel.
  ::listen(svr_sock_, SOMAXCONN);
  workers_ = std::make_unique<Workers>();
  acceptLoop();
  const socket_t listening = svr_sock_.exchange(INVALID_SOCKET);
  ::close(listening);
  {
    std::unique_lock<std::mutex> hold(mutex_);
    allClosed_.wait_for(hold, limits_.stopGrace, [&] { return open_.empty(); });
  }
  cutOpenConnections();
  workers_->shutdown();
  workers_.reset();
  return true;
}

void limitMallocArenas() { ::mallopt(M_ARENA_MAX, kMallocArenas); }

StopSignals::StopSignals(std::function<void()> onStop) : onStop_(std::move(onStop)) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signalFd_ = ::signalfd(-1, &stops, SFD_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || wakeFd_ < 0) {
    // Without a way to take them here, the signals keep their usual effect.
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    return;
  }
  thread_ = std::thread([this] {
    for (;;) {
      pollfd watched[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      const int n = ::poll(watched, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || watched[1].revents != 0) return;
      signalfd_siginfo info{};
      if (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) onStop_();
    }
  });
}

StopSignals::~StopSignals() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // An eventfd write fails only when its counter is full; it is never read.
    if (::write(wakeFd_, &one, sizeof one) < 0) {
    }
    thread_.join();
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}
