/*
 * Opens loopback sockets for tests, moves raw bytes over them with time limits, picks HTTP replies
 * apart and reads process figures from /proc. Both read methods build on readSome, which appends
 * to one growing string and turns close, error and time-out into a single false. After a failed
 * bind or connect the descriptor is -1, so connected() has to be checked before sending or
 * reading. Tally is meant to be shared between threads, and each of its methods holds the mutex
 * while it touches the map.
 */
#include "traffic.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace testing_support {

RawConnection::RawConnection(int port, const char* source)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) return;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // Binding before connecting fixes the source address; the port in `from` stays 0, so the kernel
  // picks a free one.
  if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd_);
    // The destructor closes a descriptor of 0 or more, so without this reset it would close the
    // same number twice.
    fd_ = -1;
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Turns off Nagle's algorithm, so small pieces sent one after another are not held back until
  // earlier ones are acknowledged.
  const int yes = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // One call may take only part of the bytes, so the loop resumes at `sent`. MSG_NOSIGNAL turns
    // a write to a closed peer into an error instead of a SIGPIPE, which would end the test
    // process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Reads what is there within `timeoutMs`; false on close, reset or time-out.
bool readSome(int fd, std::string& into, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  // poll also wakes when the peer closes; recv then returns 0, which ends the read as false.
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char buffer[16384];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// The Content-Length of the headers in `raw`, or -1 without one.
long contentLength(const std::string& headers) {
  std::istringstream lines(headers);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string name = "content-length:";
    if (line.size() < name.size()) continue;
    std::string head = line.substr(0, name.size());
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // For "Content-Length: 12\r" atol skips the space and stops at the carriage return that
    // getline leaves behind, giving 12.
    if (head == name) return std::atol(line.c_str() + name.size());
  }
  return -1;
}

}  // namespace

std::string RawConnection::readUntilClosed(int timeoutMs) {
  std::string raw;
  while (readSome(fd_, raw, timeoutMs)) {
  }
  return raw;
}

std::string RawConnection::readReply(int timeoutMs) {
  std::string raw;
  const std::int64_t deadline = nowMs() + timeoutMs;
  while (nowMs() < deadline) {
    const std::size_t end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      const long length = contentLength(raw.substr(0, end));
      // Without a Content-Length the reply counts as complete once its headers are in. With end =
      // 40 and length = 5, raw must hold 49 bytes: the headers, 4 for the blank line and 5 of
      // body.
      if (length < 0 || raw.size() >= end + 4 + static_cast<std::size_t>(length)) break;
    }
    if (!readSome(fd_, raw, static_cast<int>(deadline - nowMs()))) break;
  }
  return raw;
}

int statusOf(const std::string& raw) {
  if (raw.compare(0, 5, "HTTP/") != 0) return 0;
  const std::size_t blank = raw.find(' ');
  if (blank == std::string::npos) return 0;
  // In "HTTP/1.1 503 Busy" the blank is at 8, so atoi starts at 9 and stops at the next blank,
  // giving 503.
  return std::atoi(raw.c_str() + blank + 1);
}

std::string bodyOf(const std::string& raw) {
  const std::size_t end = raw.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

ProcessStats statsOf(pid_t pid) {
  ProcessStats stats;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) stats.rssKb = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) stats.peakKb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) stats.threads = std::atoi(line.c_str() + 8);
  }
  if (DIR* dir = ::opendir((base + "/fd").c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      // Skips "." and ".."; the other entries are named by descriptor number.
      if (entry->d_name[0] != '.') stats.descriptors++;
    }
    ::closedir(dir);
  }
  return stats;
}

int connectionsTo(pid_t pid, int remotePort) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  if (DIR* dir = ::opendir((base + "/fd").c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      char target[256] = {};
      const std::string link = base + "/fd/" + entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      const std::string text(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      // "socket:[12345]" has 14 characters, so 5 are taken from position 8, which leaves the bare
      // inode "12345".
      if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(dir);
  }
  // Lines of net/tcp: "sl local rem st ... uid timeout inode"; the far end
  // is hex address:port, and state 01 is an established connection.
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", remotePort);
  std::ifstream table(base + "/net/tcp");
  std::string line;
  std::getline(table, line);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string word;
    while (fields >> word) f.push_back(word);
    // The table covers the whole network namespace, so the inode in field 9 is what ties a row to
    // this process.
    if (f.size() > 9 && f[2] == wanted && f[3] == "01" && inodes.count(f[9]) != 0) count++;
  }
  return count;
}

bool sanitized() {
  const char* value = std::getenv("KIV_SANITIZED");
  return value != nullptr && *value != '\0';
}

std::int64_t nowMs() {
  // The steady clock does not jump when the system time is set, so differences between two calls
  // stay meaningful.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Tally::add(int status) {
  const std::lock_guard<std::mutex> hold(mutex_);
  byStatus_[status]++;
}

long Tally::count(int status) const {
  const std::lock_guard<std::mutex> hold(mutex_);
  // Looks up with find, since operator[] would insert an empty entry and cannot be used in a const
  // method.
  const auto it = byStatus_.find(status);
  return it == byStatus_.end() ? 0 : it->second;
}

long Tally::total() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  long sum = 0;
  for (const auto& entry : byStatus_) sum += entry.second;
  return sum;
}

std::string Tally::text() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  std::string out;
  for (const auto& entry : byStatus_) {
    if (!out.empty()) out += ' ';
    out += std::to_string(entry.first) + ":" + std::to_string(entry.second);
  }
  return out;
}

}  // namespace testing_support
