#include "config/setup_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <random>
#include <vector>

namespace {

// Whether the byte at `i` is a line end that joining the lines removes: a
// line feed, or a carriage return right before one.
bool isLineEndAt(const std::string& text, std::size_t i) {
  return text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
}

// Joins the lines of a text: every line end is removed.
std::string joinLines(const std::string& text) {
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isLineEndAt(text, i)) joined.push_back(text[i]);
  }
  return joined;
}

}  // namespace

std::string readSetupFile(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (created >= 0) ::close(created);
  }
  return joinLines(currentSetup(path));
}

std::string checkConfigRecord(const Record& record, TrialConnect connect) {
  bool named = false;
  for (const auto& entry : record) named = named || !entry.first.empty();
  if (!named) return "config.txt is empty";
  for (const auto& entry : record) {
    if (entry.second.empty()) return "config.txt not full fill";
  }
  if (std::string problem = settingsProblem(record, SettingCheck::beforeDatabase); !problem.empty())
    return problem;

  const Settings settings = settingsOf(record);
  bool reached = connect(settings.SQLserverip, settings.username, settings.password, settings.table,
                         static_cast<unsigned int>(settings.SQLserverPortNumber));
  // A server with fallbacks starts on the first of them that answers: its
  // pool then says which one it uses, and moves back once the first is up.
  for (const DatabaseAddress& fallback : settings.failover) {
    if (reached) break;
    reached =
        connect(fallback.host, settings.username, settings.password, settings.table, fallback.port);
  }
  if (!reached) return "database connect error";
  if (std::string problem = settingsProblem(record, SettingCheck::afterDatabase); !problem.empty())
    return problem;
  return "ok";
}

namespace {

bool anyDatabase(const std::string&, const std::string&, const std::string&, const std::string&,
                 unsigned int) {
  return true;
}

}  // namespace

std::string setupProblem(const std::string& body, bool formEncoded) {
  json reading;
  reading.json_to_map(joinLines(body));
  const Record& record = reading.record;
  for (const char* key : {"serverPort", "SQLserverip", "SQLserverPort", "username", "password"}) {
    if (record.count(key) == 0) return std::string("the setup lacks the key ") + key;
  }
  if (formEncoded) {
    for (const auto& entry : record) {
      const std::string where = entry.first.empty() ? std::string("a key") : entry.first;
      if (entry.first.find_first_of("%+") != std::string::npos ||
          entry.second.find_first_of("%+") != std::string::npos)
        return where +
               " holds '%' or '+', a form escape that config.txt keeps undecoded; a setting "
               "with a blank or punctuation beyond * - . _ is written into config.txt by hand";
    }
  }
  const std::string check = checkConfigRecord(record, anyDatabase);
  if (check != "ok") return "the next start would refuse it: " + check;
  return "";
}

std::string setupKeepingSettings(const std::string& body, const std::string& current) {
  json posted;
  posted.json_to_map(joinLines(body));
  json kept;
  kept.json_to_map(joinLines(current));
  std::string stored = body;
  for (const auto& entry : kept.record) {
    if (entry.first.empty() || posted.record.count(entry.first) != 0) continue;
    stored += '&' + entry.first + '=' + entry.second;
  }
  return stored;
}

std::string currentSetup(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

namespace {

// Creates a new file for writing beside `path` under a name of its own, never
// following a link planted at that name (O_EXCL fails on any existing name,
// O_NOFOLLOW on a link). Returns the descriptor (or -1) and sets `name`.
int createTemporary(const std::string& path, std::string& name) {
  std::random_device entropy;
  for (int attempt = 0; attempt < 16; ++attempt) {
    name = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(entropy());
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

void writeSetupFile(const std::string& path, const std::string& SetupDATA) {
  static std::mutex configFileLock;
  const std::lock_guard<std::mutex> hold(configFileLock);
  // The new content goes to a file of its own first and replaces config.txt
  // only once it is whole on disk, so a failed write never leaves half a
  // configuration behind.
  std::string temporary;
  const int fd = createTemporary(path, temporary);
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
  std::vector<bool> hidden(body.size(), false);
  // The form's rule: after "password=" at a pair's start, up to the next '&'.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::size_t equals = body.find('=', start);
    if (equals < end && equals - start == kPassword.size() &&
        body.compare(start, kPassword.size(), kPassword) == 0)
      std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(equals + 1),
                hidden.begin() + static_cast<std::ptrdiff_t>(end), true);
    if (end == body.size()) break;
    start = end + 1;
  }
  // The reader's rule, as the next start reads the stored body: line ends
  // left out, a pair ends at ',' or '&', and when the reader takes the pair's
  // key as "password" or "adminPassword" its value is everything after its
  // first ':' or '='.
  std::string pair;
  std::size_t keyEnd = std::string::npos;
  for (std::size_t at = 0; at <= body.size(); ++at) {
    const char c = at < body.size() ? body[at] : '&';
    if (at < body.size() && isLineEndAt(body, at)) continue;
    if (c == ',' || c == '&') {
      json reader;
      reader.json_to_map(pair);
      if (keyEnd != std::string::npos &&
          (reader.record.count(kPassword) != 0 || reader.record.count("adminPassword") != 0))
        std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(keyEnd + 1),
                  hidden.begin() + static_cast<std::ptrdiff_t>(at), true);
      pair.clear();
      keyEnd = std::string::npos;
      continue;
    }
    if ((c == ':' || c == '=') && keyEnd == std::string::npos) keyEnd = at;
    pair += c;
  }
  std::string echo;
  echo.reserve(body.size());
  for (std::size_t at = 0; at < body.size(); ++at) {
    if (!hidden[at]) echo += body[at];
  }
  return echo;
}
