#include "hostile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "serverproc.h"
#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;

// A non-blocking connection from `source` to 127.0.0.1:port, or -1.
int connectFrom(const char* source, int port, bool block) {
  // A probe uses a blocking socket, so connect returns when the connection stands. The background
  // thread uses non-blocking ones and can start thousands without waiting for each.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (block ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // The source port is left at 0, so the kernel picks a free one and only the address is fixed.
  // EINPROGRESS is the normal result of a non-blocking connect; whether it worked shows later, in
  // poll.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a new connection from 127.0.0.2; its time until the whole
// reply is in, or -1 when it failed or took longer than `timeoutMs`.
double probe(int port, int timeoutMs) {
  // Taken before the connect, so the result includes the handshake and any wait until the server
  // accepts.
  const Clock::time_point start = Clock::now();
  const int fd = connectFrom("127.0.0.2", port, true);
  if (fd < 0) return -1;
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  static const char kRequest[] =
      "GET /GetBindKey HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  bool ok = ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == sizeof kRequest - 1;
  std::string reply;
  // One deadline for all reads: each poll gets only the time that is left, so a reply that
  // trickles in cannot stretch it. With a 5000 ms limit and 1200 ms gone, poll waits 3800 ms at
  // most.
  const Clock::time_point end = start + std::chrono::milliseconds(timeoutMs);
  while (ok) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ok = false;
      break;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // The request asks for Connection: close, so the end of the stream marks the end of the reply
    // and no length has to be parsed.
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || reply.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

HostileRow probeRow(const ServerUnderTest& server, const HostilePlan& plan, const char* label) {
  HostileRow row;
  row.label = label;
  std::vector<std::uint32_t> micros;
  const Clock::time_point end =
      Clock::now() + std::chrono::milliseconds(static_cast<int>(plan.probeSeconds * 1000));
  for (int i = 0; i < plan.probes && Clock::now() < end; ++i) {
    const double ms = probe(plan.port, plan.timeoutMs);
    row.sent++;
    if (ms < 0) row.failed++;
    // A failed probe counts as the whole time-out.
    micros.push_back(static_cast<std::uint32_t>((ms < 0 ? plan.timeoutMs : ms) * 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(plan.probeGapMs));
  }
  const LatencySummary s = summarize(micros);
  row.p50Ms = s.p50Ms;
  row.p99Ms = s.p99Ms;
  row.maxMs = s.maxMs;
  // Read straight after the last probe, so in the second round the held connections are still part
  // of these numbers.
  row.serverThreads = server.statusField("Threads");
  row.serverRssKb = server.statusField("VmRSS");
  row.serverFiles = server.openFiles();
  return row;
}

// The attacker: keeps `plan.idle` silent and `plan.slow` trickling
// connections open from 127.0.0.1, opening a new one for each that the
// server closes, until told to stop (or a bound on connections is reached).
class Attacker {
 public:
  explicit Attacker(const HostilePlan& plan) : plan_(plan) {
    // Started in the constructor's body, when all members are initialised, since run uses them at
    // once.
    thread_ = std::thread([this] { run(); });
  }
  ~Attacker() {
    // run tests the flag once per round and its poll waits 100 ms at most, so the join is short.
    stop_ = true;
    thread_.join();
  }
  long opened() const { return opened_; }
  long closed() const { return closed_; }
  // Forgets what was closed during the ramp; opened_ stays, as it is the total.
  void resetClosed() { closed_ = 0; }

 private:
  struct Held {
    int fd;
    bool slow;
    int line;
    // On an open slot the time of the next header line, on a closed one the earliest time to
    // reopen it.
    Clock::time_point next;
  };

  void open(Held& h) {
    h.fd = connectFrom("127.0.0.1", plan_.port, false);
    h.line = 0;
    h.next = Clock::now();
    if (h.fd >= 0) opened_++;
  }

  void run() {
    std::vector<Held> held(static_cast<std::size_t>(plan_.idle + plan_.slow));
    for (std::size_t i = 0; i < held.size(); ++i) {
      // The silent slots come first: with 3000 idle and 300 slow, slots 0 to 2999 send nothing.
      held[i].slow = static_cast<int>(i) >= plan_.idle;
      open(held[i]);
    }
    // Once this many were opened, closed slots stay closed, which bounds the reopening when the
    // server refuses everything.
    constexpr long kMaxConnections = 200000;
    std::vector<pollfd> watched(held.size());
    while (!stop_) {
      for (std::size_t i = 0; i < held.size(); ++i) watched[i] = {held[i].fd, POLLIN, 0};
      ::poll(watched.data(), watched.size(), 100);
      const Clock::time_point now = Clock::now();
      for (std::size_t i = 0; i < held.size(); ++i) {
        Held& h = held[i];
        bool gone = h.fd < 0;
        // A closed slot has no descriptor; poll skips it.
        if (!gone && (watched[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          // Any reply (503, 408) or a close ends this connection.
          gone = true;
        }
        if (!gone && h.slow && now >= h.next) {
          // The blank line that would end the headers is never sent, so the request stays
          // unfinished.
          const std::string bytes = h.line == 0 ? "GET /GetBindKey HTTP/1.1\r\n"
                                                : "X-" + std::to_string(h.line) + ": v\r\n";
          if (::send(h.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
            gone = true;
          }
          h.line++;
          h.next = now + std::chrono::milliseconds(plan_.slowEveryMs);
        }
        if (gone && h.fd >= 0) {
          // Reopened a second later, as a persistent attacker would.
          ::close(h.fd);
          closed_++;
          h.fd = -1;
          h.next = now + std::chrono::seconds(1);
        } else if (gone && now >= h.next && opened_ < kMaxConnections) {
          open(h);
        }
      }
    }
    for (Held& h : held) {
      if (h.fd >= 0) ::close(h.fd);
    }
  }

  const HostilePlan plan_;
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0};
  std::atomic<long> closed_{0};
  std::thread thread_;
};

}  // namespace

HostileResult measureHostile(const ServerUnderTest& server, const HostilePlan& plan) {
  HostileResult result;
  result.rest = probeRow(server, plan, "at rest");
  {
    Attacker attacker(plan);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(static_cast<int>(plan.rampSeconds * 1000)));
    attacker.resetClosed();
    result.attack = probeRow(server, plan, "under attack");
    // Both counters have to be read inside the block, as the object is gone after it.
    result.attack.attackerConnections = attacker.opened();
    result.attack.attackerClosed = attacker.closed();
  }
  // Let the server close what the attacker left before anything else runs.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return result;
}
