// Node health: one model, for every view and rule, of how each node is doing.
//
// For every registered node and every name that has readings it says when
// the newest reading arrived, the node's usual interval between readings
// (learned from its recent readings), its reading count, its latest values
// and a state:
//
//   live          the newest reading is at most lateAfter old
//   late          older than that, but at most silentAfter old
//   silent        nothing for longer than silentAfter
//   never         registered, no reading stored
//   unregistered  readings from a name that never registered (how recent
//                 they are: classify() with the node's fields)
//
// The windows (lateWindow, silentWindow below) are multiples of the usual
// interval with a floor each, or a fixed silent window when one is set.
//
// The usual interval is the median gap between the arrivals among a node's
// last kLearnReadings readings, read newest first through the readings' key
// (Nodename, receiveTime): readings less than kBurstGapMs apart count as one
// arrival (a node that posts a burst, or a batch, of readings at a time is
// usual at its bursts' pace, not at 0); a node whose last readings all came
// within such gaps (a fast node) gets the median of those gaps. The median
// keeps one long gap, such as a restart after an outage, from moving it.
//
// Reading the model costs time in the number of nodes, never in the number
// of readings: registrations (kiv.nodestatus), counts (kiv.nodeagg), and the
// newest reading of each node by the key, in one read-only snapshot; the
// intervals come from a cache that learns a node again only after it has
// stored kRelearnReadings more (or fewer) readings, at most
// kLearnPerRead nodes per read (the ones waiting longest first): a node not
// learned yet shows usualInterval -1 and the floors apply.
//
// Thread safety: the free functions are pure. A HealthModel may be read
// from any number of threads at once; its cache is guarded by its own lock,
// which is never held while the database is asked.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

class SQLconnectPool;

enum class NodeState { live, late, silent, never, unregistered };

// "live", "late", "silent", "never" or "unregistered".
const char* nodeStateName(NodeState state);

struct NodeHealth {
  std::string name;  // the node's name, its bytes as stored
  NodeState state = NodeState::never;
  std::int64_t registeredAt = -1;  // ms since the epoch; -1 for a name never registered
  std::int64_t lastReading = -1;   // receiveTime of the newest reading; -1 when none
  std::int64_t usualInterval =
      -1;                        // ms; -1 while not known (fewer than 2 readings, or not learned)
  std::int64_t lateAfter = 0;    // ms after lastReading at which the node counts as late
  std::int64_t silentAfter = 0;  // ms after lastReading at which the node counts as silent
  std::int64_t readings = 0;     // stored readings
  // The newest reading's values; empty when the node has no reading.
  std::optional<double> airPressure, lumen, humidity;
};

// How the states are decided. The defaults are those of a config.txt
// without the health keys.
struct HealthSettings {
  double lateFactor = 3;               // late after this many usual intervals ...
  std::int64_t lateFloorMs = 2000;     // ... but never before this
  double silentFactor = 10;            // silent after this many usual intervals ...
  std::int64_t silentFloorMs = 60000;  // ... but never before this
  // When set (> 0), every node is silent after exactly this long, whatever
  // its interval; its late window is then at most this.
  std::int64_t silentWindowMs = 0;
};

// Readings among which the usual interval is learned.
inline constexpr int kLearnReadings = 33;
// Gaps shorter than this lie within one arrival (a burst or a batch).
inline constexpr std::int64_t kBurstGapMs = 1000;
// A node is learned again after its reading count moved by this many.
inline constexpr std::int64_t kRelearnReadings = 8;
// Nodes learned per read at most (each is one short read by the key).
inline constexpr int kLearnPerRead = 128;

// The late and silent windows, in ms after the newest reading, for a usual
// interval (-1: unknown, the floors alone). lateWindow <= silentWindow.
std::int64_t silentWindow(std::int64_t usualInterval, const HealthSettings& settings);
std::int64_t lateWindow(std::int64_t usualInterval, const HealthSettings& settings);

// The state of a node by its times alone: never when lastReading < 0, else
// live, late or silent by the windows above (a reading from the future is
// live). Pure.
NodeState classify(std::int64_t nowMs, std::int64_t lastReading, std::int64_t usualInterval,
                   const HealthSettings& settings);

// The usual interval of readings at the times `newestFirst` (descending),
// as described above; -1 for fewer than two times. Pure.
std::int64_t usualIntervalOf(const std::vector<std::int64_t>& newestFirst);

// Returns whether `a` sorts before `b` in natural order (see
// util/natural_order.h), the order of readHealth's result.
bool healthBefore(const NodeHealth& a, const NodeHealth& b);

// The config.txt keys healthLateFactor, healthSilentFactor (numbers from 1
// to 1000), healthSilentFloor and healthSilentWindow (whole milliseconds,
// 1000 to 31536000000; a silent window of 0 means none). Returns the message
// for a key that is present but not so, or "" when every present key is good.
std::string healthSettingsProblem(const Record& config);
// The settings of a checked `config`: the defaults for absent keys.
HealthSettings healthSettingsOf(const Record& config);

// The health of every node, keeping the learned intervals between reads.
class HealthModel {
 public:
  // Keeps a reference to `pool`, which must outlive the model.
  HealthModel(SQLconnectPool& pool, HealthSettings settings);
  HealthModel(const HealthModel&) = delete;
  HealthModel& operator=(const HealthModel&) = delete;

  // Every registered node and every name with readings, in natural order of
  // names, as at `nowMs` (ms since the epoch). Returns false, leaving `out`
  // empty, when the database failed; a failed learning of one node's
  // interval only leaves that interval unknown.
  bool read(std::int64_t nowMs, std::vector<NodeHealth>& out);

  const HealthSettings& settings() const { return settings_; }

 private:
  struct Learned {
    std::int64_t usual = -1;
    std::int64_t atReadings = 0;
  };
  SQLconnectPool& pool_;
  const HealthSettings settings_;
  std::mutex lock_;
  std::map<std::string, Learned> learned_;  // guarded by lock_
};

// One read without a cache: learns every node's interval (one short read per
// node). For a one-off caller; a server keeps a HealthModel.
bool readHealth(SQLconnectPool& pool, std::int64_t nowMs, const HealthSettings& settings,
                std::vector<NodeHealth>& out);

// The JSON of `nodes` at `nowMs`, as GET /GetHealth answers:
//   {"now":1766361600000,"settings":{"lateFactor":3,"lateFloor":2000,
//    "silentFactor":10,"silentFloor":60000,"silentWindow":0},
//    "nodes":[{"name":"ESP0","state":"live","registeredAt":1766300000000,
//      "lastReading":1766361599500,"usualInterval":1000,"lateAfter":3000,
//      "silentAfter":60000,"readings":86400,
//      "airPressure":1013.25,"lumen":310,"humidity":45.5}, ...]}
// Times in ms since the epoch, -1 where unknown (registeredAt of an
// unregistered name, lastReading and usualInterval before any reading);
// the values are null when the node has no reading. Names are JSON strings:
// quote, backslash and control bytes escaped, a byte that is not part of
// well-formed UTF-8 as \ufffd.
std::string healthJson(const std::vector<NodeHealth>& nodes, std::int64_t nowMs,
                       const HealthSettings& settings);
