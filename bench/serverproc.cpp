/*
 * The constructor forks the server into a fresh temporary folder and polls the port until a
 * connection succeeds, the child exits or the tries run out. The readings are taken anew on each
 * call, through the child's pid in /proc or from the console file in the folder. Both the
 * destructor and a failed start end in stop(), which reaps the child before it deletes those
 * files.
 */
#include "serverproc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up;
}

bool isNumberLine(const std::string& line) {
  if (line.empty()) return false;
  for (const char c : line) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The bind leaves sin_port at 0 in `addr`, so the port the kernel picked has to be read back.
  // The socket is closed before returning so that the server can bind that port.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ServerUnderTest::ServerUnderTest(const std::string& binary, const std::string& config, int port) {
  // The child changes its folder before exec, so a relative path would miss.
  char* absolute = ::realpath(binary.c_str(), nullptr);
  if (absolute == nullptr) throw std::runtime_error("no server binary at " + binary);
  const std::string path = absolute;
  std::free(absolute);
  std::string pattern = "/tmp/kiv-bench-server.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  std::ofstream(dir_ + "/config.txt", std::ios::binary) << config;
  pid_ = ::fork();
  // The child leaves through _exit, not exit, so that it neither flushes stdio buffers copied from
  // the parent nor runs the parent's exit handlers.
  if (pid_ == 0) {
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(in);
    ::close(out);
    ::close(err);
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // 500 rounds with a 20 ms sleep make up the 10 seconds. WNOHANG gives 0 while the child runs, so
  // an early exit ends the wait at once; that call has also reaped it, and -1 keeps stop() from
  // signalling a pid the system may reuse.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    if (accepts(port)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The output is read before stop() deletes it. stop() is called by hand because no destructor
  // runs for an object whose constructor throws.
  std::ifstream out(dir_ + "/stdout.txt");
  std::stringstream text;
  text << out.rdbuf();
  stop();
  throw std::runtime_error("kiv-server did not come up; its output:\n" + text.str());
}

ServerUnderTest::~ServerUnderTest() { stop(); }

void ServerUnderTest::stop() {
  // The guard matters: kill with pid -1 would signal every process the user may signal. Resetting
  // pid_ and clearing dir_ make a second call do nothing.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    for (const char* name : {"/config.txt", "/stdout.txt", "/stderr.txt"})
      ::unlink((dir_ + name).c_str());
    ::rmdir(dir_.c_str());
    dir_.clear();
  }
}

long ServerUnderTest::statusField(const std::string& name) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole name match. For "VmRSS", a line "VmRSS:   5120 kB" gives 5120, as
    // strtol skips the blanks and stops at the unit.
    if (line.compare(0, name.size() + 1, name + ":") == 0)
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return 0;
}

int ServerUnderTest::openFiles() const {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

int ServerUnderTest::lastPoolTarget() const {
  std::ifstream in(dir_ + "/stdout.txt");
  std::string line;
  int last = 0;
  while (std::getline(in, line)) {
    // At most 8 digits pass, so the value fits an int.
    if (isNumberLine(line) && line.size() < 9) last = std::atoi(line.c_str());
  }
  return last;
}
