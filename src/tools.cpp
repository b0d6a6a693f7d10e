#include "tools.h"

#include <fcntl.h>
#include <mysql.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

const char* const kDefaultBindKey = "KIVnodeBindKey01";

int cti(const char* input) { return std::stoi(input); }

bool mysqlTrialConnect(const std::string& host, const std::string& user,
                       const std::string& password, const std::string& database,
                       unsigned int port) {
  MYSQL* handle = mysql_init(nullptr);
  if (handle == nullptr) return false;
  const bool ok = mysql_real_connect(handle, host.c_str(), user.c_str(), password.c_str(),
                                     database.c_str(), port, nullptr, 0) != nullptr;
  mysql_close(handle);
  return ok;
}

namespace {

// Reads the whole file, or gives the empty text when it cannot be opened.
std::string readConfigText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (created >= 0) ::close(created);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  std::string text;
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Joins the lines of a text: every line feed, and a carriage return right
// before one, is removed.
std::string joinLines(const std::string& text) {
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') continue;
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    joined.push_back(text[i]);
  }
  return joined;
}

std::string lookup(const Record& record, const std::string& key) {
  const auto it = record.find(key);
  return it == record.end() ? std::string() : it->second;
}

enum class Conversion { ok, invalid, outOfRange };

Conversion convert(const std::string& text, int& number) {
  try {
    number = cti(text.c_str());
    return Conversion::ok;
  } catch (const std::invalid_argument&) {
    return Conversion::invalid;
  } catch (const std::out_of_range&) {
    return Conversion::outOfRange;
  }
}

bool isBindKey(const std::string& key) {
  if (key.size() != 16) return false;
  for (const char c : key) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  return true;
}

}  // namespace

std::string initCheck(json& configdata) {
  return initCheckFile(configdata, "config.txt", mysqlTrialConnect);
}

std::string initCheckFile(json& configdata, const std::string& path, TrialConnect connect) {
  configdata.json_to_map(joinLines(readConfigText(path)));
  const Record& record = configdata.record;

  bool named = false;
  for (const auto& entry : record) named = named || !entry.first.empty();
  if (!named) return "config.txt is empty";
  for (const auto& entry : record) {
    if (entry.second.empty()) return "config.txt not full fill";
  }

  int serverPort = 0;
  switch (convert(lookup(record, "serverPort"), serverPort)) {
    case Conversion::invalid:
      return "serverPort should be a number";
    case Conversion::outOfRange:
      return "serverPort out of range(0-2147483647)";
    case Conversion::ok:
      break;
  }
  int sqlPort = 0;
  switch (convert(lookup(record, "SQLserverPort"), sqlPort)) {
    case Conversion::invalid:
      return "SQLserverPort should be a number";
    case Conversion::outOfRange:
      return "SQLserverPort out of range(0-2147483647)";
    case Conversion::ok:
      break;
  }
  if (record.count("bindKey") != 0 && !isBindKey(lookup(record, "bindKey")))
    return "bindKey should be 16 ASCII characters";

  if (!connect(lookup(record, "SQLserverip"), lookup(record, "username"),
               lookup(record, "password"), lookup(record, "table"),
               static_cast<unsigned int>(sqlPort)))
    return "database connect error";
  if (sqlPort < 0) return "SQLserverPort out of range(0-2147483647)";
  if (serverPort < 0) return "serverPort out of range(0-2147483647)";
  return "ok";
}

std::string bindKeyOf(const Record& config) {
  const auto it = config.find("bindKey");
  return it == config.end() ? std::string(kDefaultBindKey) : it->second;
}

void writeSetup(std::string SetupDATA) { writeSetupFile("config.txt", SetupDATA); }

void writeSetupFile(const std::string& path, const std::string& SetupDATA) {
  static std::mutex configFileLock;
  const std::lock_guard<std::mutex> hold(configFileLock);
  // The new content goes to a file of its own first and replaces config.txt
  // only once it is whole on disk, so a failed write never leaves half a
  // configuration behind.
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  std::size_t written = 0;
  bool ok = true;
  while (written < SetupDATA.size()) {
    const ssize_t n = ::write(fd, SetupDATA.data() + written, SetupDATA.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

std::string setupEcho(const std::string& body) {
  static const std::string kPassword = "password";
  std::string echo;
  echo.reserve(body.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::size_t equals = body.find('=', start);
    const bool isPassword = equals < end && equals - start == kPassword.size() &&
                            body.compare(start, kPassword.size(), kPassword) == 0;
    echo.append(body, start, isPassword ? equals + 1 - start : end - start);
    if (end == body.size()) break;
    echo.push_back('&');
    start = end + 1;
  }
  return echo;
}

std::string readingReceipt(const Record& reading) {
  std::string receipt = std::to_string(reading.size()) + " records had received\n";
  for (const auto& entry : reading) {
    receipt += "    [";
    receipt += entry.first;
    receipt += ':';
    receipt += entry.second;
    receipt += "]\n";
  }
  return receipt;
}

std::int64_t timeStampOf(const timeb& t) {
  return t.time * 1000 + static_cast<std::int64_t>(t.millitm);
}

std::int64_t getTimeStamp(timeb& t) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  t.time = static_cast<std::int64_t>(now.tv_sec);
  t.millitm = static_cast<std::uint16_t>(now.tv_nsec / 1000000);
  t.timezone = 0;
  t.dstflag = 0;
  return timeStampOf(t);
}

std::string getTimeStampinString(timeb& t) { return std::to_string(getTimeStamp(t)); }

void writeLine(std::FILE* out, const std::string& line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole += line;
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), out);
  std::fflush(out);
}

OnDemandThreadPool::OnDemandThreadPool(std::size_t base, std::size_t limit,
                                       std::chrono::milliseconds idle)
    : base_(std::max<std::size_t>(1, base)), limit_(std::max(limit, base_)), idle_(idle) {
  const std::lock_guard<std::mutex> hold(lock_);
  for (std::size_t i = 0; i < base_; ++i) startThread();
}

OnDemandThreadPool::~OnDemandThreadPool() { shutdown(); }

void OnDemandThreadPool::startThread() {
  // The new thread first takes lock_, which the caller holds, so its own
  // entry is filled in before it reads it.
  threads_.emplace_back();
  const Threads::iterator self = std::prev(threads_.end());
  try {
    *self = std::thread([this, self] { work(self); });
  } catch (...) {
    threads_.erase(self);
    throw;
  }
}

void OnDemandThreadPool::enqueue(std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(lock_);
  if (stopping_) return;
  tasks_.push_back(std::move(fn));
  // A free thread may already be promised to an earlier task that it has
  // not taken yet; a thread just started counts as free.
  if (tasks_.size() > threads_.size() - busy_ && threads_.size() < limit_) {
    try {
      startThread();
    } catch (const std::system_error&) {
      // The task waits for a thread that is already running.
    }
  }
  work_.notify_one();
  joinRetired(lock);
}

void OnDemandThreadPool::joinRetired(std::unique_lock<std::mutex>& lock) {
  if (retired_.empty()) return;
  Threads ended;
  ended.swap(retired_);
  lock.unlock();
  for (std::thread& t : ended) t.join();
  lock.lock();
}

void OnDemandThreadPool::work(Threads::iterator self) {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    const bool woken = work_.wait_for(lock, idle_, [this] { return stopping_ || !tasks_.empty(); });
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      ++busy_;
      lock.unlock();
      task();
      lock.lock();
      --busy_;
      continue;
    }
    if (stopping_) return;
    if (!woken && threads_.size() > base_) {
      // Whoever enqueues next (or shuts down) joins this thread.
      retired_.splice(retired_.end(), threads_, self);
      return;
    }
  }
}

void OnDemandThreadPool::shutdown() {
  Threads all;
  {
    std::unique_lock<std::mutex> lock(lock_);
    stopping_ = true;
    work_.notify_all();
    all.splice(all.end(), threads_);
    all.splice(all.end(), retired_);
  }
  for (std::thread& t : all) {
    if (t.joinable()) t.join();
  }
}

std::size_t OnDemandThreadPool::threadCount() {
  const std::lock_guard<std::mutex> hold(lock_);
  return threads_.size();
}

std::size_t OnDemandThreadPool::idleCount() {
  const std::lock_guard<std::mutex> hold(lock_);
  return threads_.size() > busy_ ? threads_.size() - busy_ : 0;
}

std::size_t libraryWorkerCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 9 ? n - 1 : 8;
}
