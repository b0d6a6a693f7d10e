#include "cluster.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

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

// The number in a name "ESP<n>", or -1.
long long numberOf(const std::string& name) {
  if (name.size() < 4 || name.compare(0, 3, "ESP") != 0 || name.size() > 21) return -1;
  long long n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

constexpr int kNameAttempts = 64;

StoreOutcome noName() {
  return {StoreOutcome::Kind::unavailable, "registration not stored: database unavailable"};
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

StoreOutcome registerNextName(SQLconnectPool& pool, std::atomic<bool>& isbusy,
                              std::int64_t createtime, std::string* name) {
  long long next = numberOf(SQLNewName(pool, isbusy));
  if (next < 0) return noName();
  thread_local std::minstd_rand jitter(std::random_device{}());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string candidate = "ESP" + std::to_string(next);
    const StoreOutcome outcome = SQLBindName(pool, isbusy, createtime, candidate);
    if (outcome.kind != StoreOutcome::Kind::refused) {
      if (outcome.stored() && name != nullptr) *name = candidate;
      return outcome;
    }
    // The refused name is somebody's now. This node may not yet have
    // applied that registration, so the count can still be the old one;
    // the name after the refused one is then the next.
    const long long counted = numberOf(SQLNewName(pool, isbusy));
    if (counted < 0) return noName();
    next = std::max(counted, next + 1);
    // Two servers that just collided would otherwise go on in step.
    std::this_thread::sleep_for(std::chrono::microseconds(jitter() % 4000));
  }
  return noName();
}
