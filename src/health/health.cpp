#include "health/health.h"

#include <mysqld_error.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "pages/escape.h"
#include "store/blocks.h"
#include "store/statements.h"
#include "util/natural_order.h"
#include "util/workers.h"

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

// The newest archived reading of a node is its last block's last: blocks
// share no time (store/blocks.h). Per node with blocks: its last block's
// first and last time and its count of readings.
const char* const kLastBlocks =
    "SELECT b.Nodename, b.firstTime, b.lastTime, b.readings FROM (SELECT Nodename, "
    "MAX(firstTime) AS f FROM kiv.nodeblocks GROUP BY Nodename) AS l JOIN kiv.nodeblocks b ON "
    "b.Nodename = l.Nodename AND b.firstTime = l.f";

// Whether the statement that just failed on the lease named the archive's
// table of a schema from before the archive (which has no blocks).
bool withoutBlocks(ConnectionLease& lease) { return mysql_errno(lease.get()) == ER_NO_SUCH_TABLE; }

// Decodes the block of `name` that starts at `firstTime` into `out`, in the
// transaction open on the lease. Returns false when the database failed or
// the block is damaged.
bool readBlock(ConnectionLease& lease, const std::string& name, const std::string& firstTime,
               std::vector<BlockReading>& out) {
  Rows rows;
  if (!run(lease,
           "SELECT scaleAirPressure, scaleLumen, scaleHumidity, block FROM kiv.nodeblocks WHERE "
           "Nodename = " +
               hexLiteral(name) + " AND firstTime = " + firstTime,
           false, &rows) ||
      rows.size() != 1 || rows[0].size() != 4) {
    return false;
  }
  int scales[3];
  for (int q = 0; q < 3; ++q) scales[q] = static_cast<int>(integerOf(rows[0][q]));
  return decodeBlock(rows[0][3], scales, out);
}

// The usual intervals of `names` (at most a few hundred), each from its
// newest kLearnReadings readings, rows and archived ones alike, in one
// snapshot: one statement of short key reads, and for a node whose newest
// readings reach into its blocks, its blocks from the newest back as far as
// they can hold one of them. Returns false when the database failed.
bool learnIntervals(SQLconnectPool& pool, const std::vector<std::string>& names,
                    std::map<std::string, std::int64_t>& usual) {
  if (names.empty()) return true;
  std::string sql, list;
  for (const std::string& name : names) {
    if (!sql.empty()) sql += " UNION ALL ";
    sql += "(SELECT Nodename, receiveTime FROM kiv.nodedata WHERE Nodename = " + hexLiteral(name) +
           " ORDER BY receiveTime DESC, id DESC LIMIT " + std::to_string(kLearnReadings) + ")";
    list += (list.empty() ? "" : ", ") + hexLiteral(name);
  }
  std::map<std::string, std::vector<std::int64_t>> times;
  {
    ConnectionLease lease(pool);
    Rows rows, blocks;
    if (!run(lease, "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY", true)) return false;
    bool ok = run(lease, sql, false, &rows) &&
              (run(lease,
                   "SELECT Nodename, MAX(firstTime) FROM kiv.nodeblocks WHERE Nodename IN (" +
                       list + ") GROUP BY Nodename",
                   false, &blocks) ||
               withoutBlocks(lease));
    for (const auto& row : rows) {
      if (row.size() >= 2) times[row[0]].push_back(integerOf(row[1]));
    }
    std::vector<BlockReading> decoded;
    for (const auto& block : blocks) {
      if (!ok || block.size() < 2) break;
      std::vector<std::int64_t>& newest = times[block[0]];
      std::string first = block[1];
      while (ok) {
        std::sort(newest.begin(), newest.end(), std::greater<>());
        if (newest.size() > static_cast<std::size_t>(kLearnReadings)) newest.resize(kLearnReadings);
        Rows span;
        ok = run(lease,
                 "SELECT firstTime, lastTime FROM kiv.nodeblocks WHERE Nodename = " +
                     hexLiteral(block[0]) + " AND firstTime <= " + first +
                     " ORDER BY firstTime DESC LIMIT 1",
                 false, &span);
        if (!ok || span.empty()) break;
        // Older readings than the newest enough cannot be among them.
        if (newest.size() == static_cast<std::size_t>(kLearnReadings) &&
            integerOf(span[0][1]) <= newest.back())
          break;
        decoded.clear();
        ok = readBlock(lease, block[0], span[0][0], decoded);
        for (const BlockReading& r : decoded) newest.push_back(r.time);
        const std::int64_t start = integerOf(span[0][0]);
        if (start == std::numeric_limits<std::int64_t>::min()) break;
        first = std::to_string(start - 1);
      }
    }
    run(lease, ok ? "COMMIT" : "ROLLBACK", false);
    if (!ok) return false;
  }
  for (const std::string& name : names) {
    std::vector<std::int64_t>& list = times[name];
    std::sort(list.begin(), list.end(), std::greater<>());
    if (list.size() > static_cast<std::size_t>(kLearnReadings)) list.resize(kLearnReadings);
    usual[name] = usualIntervalOf(list);
  }
  return true;
}

}  // namespace

// Every node's newest reading, count and registration, read in one
// snapshot, keyed by name: the newest of its rows by one dive into their
// key, and of its archived readings from its last block (decoded once
// while that block stays as it is).
bool HealthModel::readSnapshot(std::map<std::string, NodeHealth>& nodes) {
  Rows registered, counted, lastBlocks;
  std::map<std::string, ArchivedNewest> archived;
  {
    ConnectionLease lease(pool_);
    if (!run(lease, "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY", true)) return false;
    bool read =
        run(lease, "SELECT Nodename, createTime FROM kiv.nodestatus", false, &registered) &&
        // Per name with readings: its count from the aggregates and its
        // newest row by one dive into the key (newest time, then id).
        run(lease,
            "SELECT a.Nodename, SUM(a.readings), (SELECT CONCAT_WS(',', d.receiveTime, d.id, "
            "d.airPressure, d.lumen, d.humidity) FROM kiv.nodedata d WHERE d.Nodename = "
            "a.Nodename ORDER BY d.receiveTime DESC, d.id DESC LIMIT 1) FROM kiv.nodeagg a "
            "GROUP BY a.Nodename HAVING SUM(a.readings) > 0",
            false, &counted) &&
        (run(lease, kLastBlocks, false, &lastBlocks) || withoutBlocks(lease));
    std::map<std::string, std::int64_t> newestRow;
    for (const auto& row : counted) {
      if (row.size() >= 3 && !row[2].empty()) newestRow[row[0]] = integerOf(row[2]);
    }
    std::vector<BlockReading> decoded;
    for (const auto& block : lastBlocks) {
      if (!read || block.size() < 4) break;
      const auto row = newestRow.find(block[0]);
      // Rows newer than every archived reading: the block is not needed.
      if (row != newestRow.end() && row->second > integerOf(block[2])) continue;
      ArchivedNewest known;
      {
        const std::lock_guard<std::mutex> hold(lock_);
        const auto it = archivedNewest_.find(block[0]);
        if (it != archivedNewest_.end()) known = it->second;
      }
      const bool same = known.firstTime == integerOf(block[1]) &&
                        known.lastTime == integerOf(block[2]) &&
                        known.blockReadings == integerOf(block[3]) && known.blockReadings > 0;
      if (!same) {
        decoded.clear();
        read = readBlock(lease, block[0], block[1], decoded) && !decoded.empty();
        if (!read) break;
        known.firstTime = integerOf(block[1]);
        known.lastTime = integerOf(block[2]);
        known.blockReadings = integerOf(block[3]);
        known.time = decoded.back().time;
        known.id = decoded.back().id;
        for (int q = 0; q < 3; ++q) known.values[q] = decoded.back().values[q];
      }
      archived[block[0]] = known;
    }
    run(lease, read ? "COMMIT" : "ROLLBACK", false);
    if (!read) return false;
  }
  {
    // Kept for the nodes that still have blocks.
    const std::lock_guard<std::mutex> hold(lock_);
    for (auto it = archivedNewest_.begin(); it != archivedNewest_.end();) {
      it = archived.count(it->first) == 0 ? archivedNewest_.erase(it) : std::next(it);
    }
    for (const auto& [name, known] : archived) archivedNewest_[name] = known;
  }
  for (const auto& row : registered) {
    if (row.size() < 2) continue;
    NodeHealth& node = nodes[row[0]];
    node.name = row[0];
    node.registeredAt = integerOf(row[1]);
  }
  for (const auto& row : counted) {
    if (row.size() < 3) continue;
    // The newest row as "receiveTime,id,airPressure,lumen,humidity"; empty
    // when the node has no row (its readings archived, or counted by the
    // aggregates but gone: a table emptied without its triggers).
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (from <= row[2].size() && !row[2].empty()) {
      const std::size_t comma = std::min(row[2].find(',', from), row[2].size());
      parts.push_back(row[2].substr(from, comma - from));
      from = comma + 1;
    }
    const auto block = archived.find(row[0]);
    const bool fromBlock =
        block != archived.end() &&
        (parts.size() != 5 || std::make_pair(block->second.time, block->second.id) >
                                  std::make_pair(integerOf(parts[0]), integerOf(parts[1])));
    if (fromBlock) {
      parts = {std::to_string(block->second.time), std::to_string(block->second.id),
               block->second.values[0], block->second.values[1], block->second.values[2]};
    }
    if (parts.size() != 5) continue;
    NodeHealth& node = nodes[row[0]];
    node.name = row[0];
    node.readings = integerOf(row[1]);
    node.lastReading = integerOf(parts[0]);
    node.airPressure = doubleOf(parts[2]);
    node.lumen = doubleOf(parts[3]);
    node.humidity = doubleOf(parts[4]);
  }
  return true;
}

namespace {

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

HealthModel::HealthModel(SQLconnectPool& pool, HealthSettings settings, HealthLearning learning)
    : pool_(pool), settings_(settings) {
  if (learning != HealthLearning::background) return;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  background_ = pthread_attr_setstacksize(&attributes, Workers::kStackBytes) == 0 &&
                pthread_create(&thread_, &attributes, &HealthModel::start, this) == 0;
  pthread_attr_destroy(&attributes);
}

HealthModel::~HealthModel() {
  if (!background_) return;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  pthread_join(thread_, nullptr);
}

void* HealthModel::start(void* model) {
  static_cast<HealthModel*>(model)->learnInBackground();
  return nullptr;
}

void HealthModel::learnInBackground() {
  std::unique_lock<std::mutex> lock(lock_);
  while (!stopping_) {
    if (wanted_.empty()) {
      wake_.wait(lock, [this] { return stopping_ || !wanted_.empty(); });
      continue;
    }
    bool learned = false;
    // Out of memory (a capped address space that the connections fill) ends
    // this part like a failed database, and the nodes are named again later;
    // an exception left to end the thread would end the whole server.
    try {
      std::vector<std::pair<std::string, std::int64_t>> part;
      while (!wanted_.empty() && part.size() < static_cast<std::size_t>(kLearnPerStatement)) {
        part.emplace_back(wanted_.begin()->first, wanted_.begin()->second);
        wanted_.erase(wanted_.begin());
      }
      lock.unlock();
      learned = learn(part);
      lock.lock();
    } catch (const std::exception&) {
      if (!lock.owns_lock()) lock.lock();
    }
    // A database that fails is not asked again at once; the next reads
    // name the nodes again.
    if (!learned) {
      wanted_.clear();
      wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
    }
  }
}

bool HealthModel::learn(const std::vector<std::pair<std::string, std::int64_t>>& wanted) {
  for (std::size_t at = 0; at < wanted.size(); at += kLearnPerStatement) {
    std::vector<std::string> names;
    for (std::size_t i = at; i < wanted.size() && i < at + kLearnPerStatement; ++i)
      names.push_back(wanted[i].first);
    std::map<std::string, std::int64_t> usual;
    if (!learnIntervals(pool_, names, usual)) return false;
    const std::lock_guard<std::mutex> hold(lock_);
    for (std::size_t i = at; i < wanted.size() && i < at + kLearnPerStatement; ++i)
      learned_[wanted[i].first] = Learned{usual[wanted[i].first], wanted[i].second};
  }
  return true;
}

bool HealthModel::read(std::int64_t nowMs, std::vector<NodeHealth>& out) {
  out.clear();
  std::map<std::string, NodeHealth> nodes;
  if (!readSnapshot(nodes)) return false;
  std::vector<std::pair<std::string, std::int64_t>> toLearn;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    for (auto it = learned_.begin(); it != learned_.end();) {
      const auto node = nodes.find(it->first);
      it = node == nodes.end() || node->second.readings < 2 ? learned_.erase(it) : std::next(it);
    }
    for (auto& [name, node] : nodes) {
      if (node.readings < 2) continue;
      const auto known = learned_.find(name);
      if (known != learned_.end()) {
        node.usualInterval = known->second.usual;
        const std::int64_t moved = std::llabs(node.readings - known->second.atReadings);
        if (moved == 0 || (moved < kRelearnReadings && known->second.atReadings >= kLearnReadings))
          continue;
      }
      if (background_) {
        wanted_[name] = node.readings;
      } else {
        toLearn.emplace_back(name, node.readings);
      }
    }
  }
  if (background_) {
    wake_.notify_one();
  } else if (!toLearn.empty() && learn(toLearn)) {
    const std::lock_guard<std::mutex> hold(lock_);
    for (const auto& entry : toLearn)
      nodes[entry.first].usualInterval = learned_[entry.first].usual;
  }
  finish(nodes, nowMs, settings_, out);
  return true;
}

HealthSettings healthSettingsOf(const Settings& settings) {
  HealthSettings health;
  health.lateFactor = settings.healthLateFactor;
  health.silentFactor = settings.healthSilentFactor;
  health.silentFloorMs = settings.healthSilentFloorMs;
  health.silentWindowMs = settings.healthSilentWindowMs;
  return health;
}

void answerHealth(HealthModel& model, const httplib::Request&, httplib::Response& res) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::vector<NodeHealth> nodes;
  if (!model.read(now, nodes)) {
    res.status = 503;
    res.set_content("health not read: database unavailable\n", "text/plain");
    return;
  }
  res.set_content(healthJson(nodes, now, model.settings()), "application/json");
}

bool readHealth(SQLconnectPool& pool, std::int64_t nowMs, const HealthSettings& settings,
                std::vector<NodeHealth>& out) {
  HealthModel model(pool, settings, HealthLearning::duringRead);
  return model.read(nowMs, out);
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
