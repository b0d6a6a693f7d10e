#include "health/health.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

#include "pages/escape.h"
#include "store/statements.h"
#include "util/natural_order.h"
#include "yoursql.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Runs `sql` on the lease; true when it succeeded, with its rows in `rows`
// (when given). A dropped link is opened anew; the statement runs once more
// only when `again` (outside a transaction: a read of its own).
bool run(ConnectionLease& lease, const std::string& sql, bool again, Rows* rows = nullptr) {
  for (int attempt = 0;; ++attempt) {
    unsigned int code = 0;
    const QueryResult result = queryText(lease.get(), sql, code);
    if (code == 0) {
      if (!result || rows == nullptr) return true;
      const unsigned int fields = mysql_num_fields(result.get());
      while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        std::vector<std::string> values;
        values.reserve(fields);
        for (unsigned int i = 0; i < fields; ++i)
          values.push_back(row[i] == nullptr ? std::string() : std::string(row[i], lengths[i]));
        rows->push_back(std::move(values));
      }
      return true;
    }
    if (!isConnectionError(code)) return false;
    lease.reopen();
    if (attempt > 0 || !again) return false;
  }
}

// The database's BIGINT text as a number (0 for anything else).
std::int64_t integerOf(const std::string& text) {
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::optional<double> doubleOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::int64_t scaled(double factor, std::int64_t interval) {
  const double product = factor * static_cast<double>(interval);
  // Far beyond any window that matters, and inside the integer's range.
  constexpr double kMost = 1e15;
  return product >= kMost ? static_cast<std::int64_t>(kMost) : std::llround(product);
}

std::int64_t upperMedian(std::vector<std::int64_t> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Every node's newest reading, count and registration, read in one
// snapshot, keyed by name.
bool readSnapshot(SQLconnectPool& pool, std::map<std::string, NodeHealth>& nodes) {
  Rows registered, counts, newest;
  {
    ConnectionLease lease(pool, isbusy);
    if (!run(lease, "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY", true)) return false;
    const bool read =
        run(lease, "SELECT Nodename, createTime FROM kiv.nodestatus", false, &registered) &&
        run(lease,
            "SELECT Nodename, SUM(readings) FROM kiv.nodeagg GROUP BY Nodename "
            "HAVING SUM(readings) > 0",
            false, &counts) &&
        // The newest time of each node from the key's group-by dives, then
        // that reading's row by the key: two look-ups per node.
        run(lease,
            "SELECT d.Nodename, d.receiveTime, d.id, d.airPressure, d.lumen, d.humidity "
            "FROM (SELECT Nodename, MAX(receiveTime) AS newest FROM kiv.nodedata "
            "GROUP BY Nodename) m JOIN kiv.nodedata d "
            "ON d.Nodename = m.Nodename AND d.receiveTime = m.newest",
            false, &newest);
    run(lease, read ? "COMMIT" : "ROLLBACK", false);
    if (!read) return false;
  }
  for (const auto& row : registered) {
    if (row.size() < 2) continue;
    NodeHealth& node = nodes[row[0]];
    node.name = row[0];
    node.registeredAt = integerOf(row[1]);
  }
  for (const auto& row : counts) {
    if (row.size() < 2) continue;
    NodeHealth& node = nodes[row[0]];
    node.name = row[0];
    node.readings = integerOf(row[1]);
  }
  std::map<std::string, std::int64_t> newestId;
  for (const auto& row : newest) {
    if (row.size() < 6) continue;
    const std::int64_t id = integerOf(row[2]);
    // Two readings in the newest millisecond: the later id is the newer.
    const auto seen = newestId.find(row[0]);
    if (seen != newestId.end() && seen->second > id) continue;
    newestId[row[0]] = id;
    NodeHealth& node = nodes[row[0]];
    node.name = row[0];
    node.lastReading = integerOf(row[1]);
    node.airPressure = doubleOf(row[3]);
    node.lumen = doubleOf(row[4]);
    node.humidity = doubleOf(row[5]);
    // A reading written after the counts were summed cannot be in this
    // snapshot, but an outside writer without the triggers could leave the
    // count behind: a node with a reading has at least one.
    node.readings = std::max<std::int64_t>(node.readings, 1);
  }
  return true;
}

// The usual intervals of `names` (at most a few hundred), each from its
// newest kLearnReadings readings, in one statement of short key reads.
// Returns false when the database failed.
bool learnIntervals(SQLconnectPool& pool, const std::vector<std::string>& names,
                    std::map<std::string, std::int64_t>& usual) {
  if (names.empty()) return true;
  std::string sql;
  for (const std::string& name : names) {
    if (!sql.empty()) sql += " UNION ALL ";
    sql += "(SELECT Nodename, receiveTime FROM kiv.nodedata WHERE Nodename = " + hexLiteral(name) +
           " ORDER BY receiveTime DESC, id DESC LIMIT " + std::to_string(kLearnReadings) + ")";
  }
  Rows rows;
  {
    ConnectionLease lease(pool, isbusy);
    if (!run(lease, sql, true, &rows)) return false;
  }
  std::map<std::string, std::vector<std::int64_t>> times;
  for (const auto& row : rows) {
    if (row.size() >= 2) times[row[0]].push_back(integerOf(row[1]));
  }
  for (const std::string& name : names) {
    std::vector<std::int64_t>& list = times[name];
    std::sort(list.begin(), list.end(), std::greater<>());
    usual[name] = usualIntervalOf(list);
  }
  return true;
}

// Fills in the windows and the state of every node and returns them in
// natural order.
void finish(std::map<std::string, NodeHealth>& nodes, std::int64_t nowMs,
            const HealthSettings& settings, std::vector<NodeHealth>& out) {
  out.clear();
  out.reserve(nodes.size());
  for (auto& entry : nodes) {
    NodeHealth& node = entry.second;
    node.lateAfter = lateWindow(node.usualInterval, settings);
    node.silentAfter = silentWindow(node.usualInterval, settings);
    node.state = node.registeredAt < 0
                     ? NodeState::unregistered
                     : classify(nowMs, node.lastReading, node.usualInterval, settings);
    out.push_back(std::move(node));
  }
  std::sort(out.begin(), out.end(), healthBefore);
}

constexpr std::size_t kNamesPerStatement = 128;

void appendNumber(double value, std::string& out) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void appendOptional(const char* key, const std::optional<double>& value, std::string& out) {
  out += ",\"";
  out += key;
  out += "\":";
  if (value && std::isfinite(*value)) {
    appendNumber(*value, out);
  } else {
    out += "null";
  }
}

void appendJsonString(std::string_view text, std::string& out) {
  static const char kDigits[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const std::size_t length = utf8SequenceLength(text, i);
      if (length > 0) {
        out.append(text.substr(i, length));
        i += length;
      } else {
        out += "\\ufffd";
        ++i;
      }
      continue;
    }
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    } else {
      out += static_cast<char>(byte);
    }
    ++i;
  }
  out += '"';
}

}  // namespace

const char* nodeStateName(NodeState state) {
  switch (state) {
    case NodeState::live:
      return "live";
    case NodeState::late:
      return "late";
    case NodeState::silent:
      return "silent";
    case NodeState::never:
      return "never";
    case NodeState::unregistered:
      return "unregistered";
  }
  return "never";
}

std::int64_t silentWindow(std::int64_t usualInterval, const HealthSettings& settings) {
  if (settings.silentWindowMs > 0) return settings.silentWindowMs;
  if (usualInterval < 0) return settings.silentFloorMs;
  return std::max(settings.silentFloorMs, scaled(settings.silentFactor, usualInterval));
}

std::int64_t lateWindow(std::int64_t usualInterval, const HealthSettings& settings) {
  const std::int64_t late =
      usualInterval < 0
          ? settings.lateFloorMs
          : std::max(settings.lateFloorMs, scaled(settings.lateFactor, usualInterval));
  return std::min(late, silentWindow(usualInterval, settings));
}

NodeState classify(std::int64_t nowMs, std::int64_t lastReading, std::int64_t usualInterval,
                   const HealthSettings& settings) {
  if (lastReading < 0) return NodeState::never;
  const std::int64_t age = nowMs - lastReading;
  if (age <= lateWindow(usualInterval, settings)) return NodeState::live;
  if (age <= silentWindow(usualInterval, settings)) return NodeState::late;
  return NodeState::silent;
}

std::int64_t usualIntervalOf(const std::vector<std::int64_t>& newestFirst) {
  if (newestFirst.size() < 2) return -1;
  std::vector<std::int64_t> gaps, between;
  for (std::size_t i = 0; i + 1 < newestFirst.size(); ++i) {
    const std::int64_t gap = std::max<std::int64_t>(0, newestFirst[i] - newestFirst[i + 1]);
    gaps.push_back(gap);
    if (gap >= kBurstGapMs) between.push_back(gap);
  }
  return upperMedian(between.empty() ? gaps : between);
}

bool healthBefore(const NodeHealth& a, const NodeHealth& b) { return naturalLess(a.name, b.name); }

HealthModel::HealthModel(SQLconnectPool& pool, HealthSettings settings)
    : pool_(pool), settings_(settings) {}

bool HealthModel::read(std::int64_t nowMs, std::vector<NodeHealth>& out) {
  out.clear();
  std::map<std::string, NodeHealth> nodes;
  if (!readSnapshot(pool_, nodes)) return false;
  std::vector<std::string> toLearn;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    // Which nodes to learn: those never learned first, then those whose
    // count moved most since.
    std::vector<std::pair<std::int64_t, std::string>> waiting;
    for (auto it = learned_.begin(); it != learned_.end();) {
      const auto node = nodes.find(it->first);
      it = node == nodes.end() || node->second.readings < 2 ? learned_.erase(it) : std::next(it);
    }
    for (auto& [name, node] : nodes) {
      if (node.readings < 2) continue;
      const auto known = learned_.find(name);
      if (known == learned_.end()) {
        waiting.emplace_back(INT64_MAX, name);
        continue;
      }
      node.usualInterval = known->second.usual;
      const std::int64_t moved = std::llabs(node.readings - known->second.atReadings);
      if (moved > 0 && (moved >= kRelearnReadings || known->second.atReadings < kLearnReadings))
        waiting.emplace_back(moved, name);
    }
    std::stable_sort(waiting.begin(), waiting.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < waiting.size() && i < static_cast<std::size_t>(kLearnPerRead); ++i)
      toLearn.push_back(waiting[i].second);
  }
  std::map<std::string, std::int64_t> usual;
  if (learnIntervals(pool_, toLearn, usual)) {
    const std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [name, interval] : usual) {
      NodeHealth& node = nodes[name];
      node.usualInterval = interval;
      learned_[name] = Learned{interval, node.readings};
    }
  }
  finish(nodes, nowMs, settings_, out);
  return true;
}

bool readHealth(SQLconnectPool& pool, std::int64_t nowMs, const HealthSettings& settings,
                std::vector<NodeHealth>& out) {
  out.clear();
  std::map<std::string, NodeHealth> nodes;
  if (!readSnapshot(pool, nodes)) return false;
  std::vector<std::string> names;
  for (const auto& [name, node] : nodes) {
    if (node.readings >= 2) names.push_back(name);
  }
  for (std::size_t at = 0; at < names.size(); at += kNamesPerStatement) {
    const std::vector<std::string> part(
        names.begin() + static_cast<std::ptrdiff_t>(at),
        names.begin() +
            static_cast<std::ptrdiff_t>(std::min(names.size(), at + kNamesPerStatement)));
    std::map<std::string, std::int64_t> usual;
    if (!learnIntervals(pool, part, usual)) continue;
    for (const auto& [name, interval] : usual) nodes[name].usualInterval = interval;
  }
  finish(nodes, nowMs, settings, out);
  return true;
}

std::string healthJson(const std::vector<NodeHealth>& nodes, std::int64_t nowMs,
                       const HealthSettings& settings) {
  std::string out = "{\"now\":" + std::to_string(nowMs) + ",\"settings\":{\"lateFactor\":";
  appendNumber(settings.lateFactor, out);
  out += ",\"lateFloor\":" + std::to_string(settings.lateFloorMs) + ",\"silentFactor\":";
  appendNumber(settings.silentFactor, out);
  out += ",\"silentFloor\":" + std::to_string(settings.silentFloorMs) +
         ",\"silentWindow\":" + std::to_string(settings.silentWindowMs) + "},\"nodes\":[";
  out.reserve(out.size() + nodes.size() * 240);
  bool first = true;
  for (const NodeHealth& node : nodes) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    appendJsonString(node.name, out);
    out += ",\"state\":\"";
    out += nodeStateName(node.state);
    out += "\",\"registeredAt\":" + std::to_string(node.registeredAt) +
           ",\"lastReading\":" + std::to_string(node.lastReading) +
           ",\"usualInterval\":" + std::to_string(node.usualInterval) +
           ",\"lateAfter\":" + std::to_string(node.lateAfter) +
           ",\"silentAfter\":" + std::to_string(node.silentAfter) +
           ",\"readings\":" + std::to_string(node.readings);
    appendOptional("airPressure", node.airPressure, out);
    appendOptional("lumen", node.lumen, out);
    appendOptional("humidity", node.humidity, out);
    out += '}';
  }
  out += "]}";
  return out;
}
