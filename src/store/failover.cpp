// The SQLfailover list of config.txt, apart from the rest of the cluster
// module so that the start-up check (and its fuzzer) need no database code.
#include <algorithm>

#include "store/cluster.h"

namespace {

bool isHost(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// Returns the port of a text of 1 to 5 digits within 1..65535, or 0.
unsigned int portOf(const std::string& text) {
  if (text.empty() || text.size() > 5) return 0;
  unsigned int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + static_cast<unsigned int>(c - '0');
  }
  return port <= 65535 ? port : 0;
}

// Splits `text` into its `host/port` pairs; false at the first bad one.
bool parseList(const std::string& text, std::vector<DatabaseAddress>& out) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(text.find(';', start), text.size());
    const std::string pair = text.substr(start, end - start);
    const std::size_t slash = pair.find('/');
    if (slash == std::string::npos) return false;
    DatabaseAddress address{pair.substr(0, slash), portOf(pair.substr(slash + 1))};
    if (!isHost(address.host) || address.port == 0) return false;
    out.push_back(std::move(address));
    if (end == text.size()) return true;
    start = end + 1;
  }
}

}  // namespace

bool isFailoverList(const std::string& text) {
  std::vector<DatabaseAddress> ignored;
  return parseList(text, ignored);
}

std::vector<DatabaseAddress> failoverOf(const Record& config) {
  std::vector<DatabaseAddress> list;
  const auto it = config.find("SQLfailover");
  if (it == config.end() || !parseList(it->second, list)) return {};
  return list;
}
