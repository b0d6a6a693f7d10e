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

#include "cluster.h"
#include "retention.h"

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
  if (record.count("SQLfailover") != 0 && !isFailoverList(lookup(record, "SQLfailover")))
    return "SQLfailover should be host/port pairs separated by ;";
  if (const std::string problem = keepDaysProblem(record); !problem.empty()) return problem;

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
