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
// of readings: registrations (kiv.nodestatus), counts (kiv.nodeagg) and one
// dive into the readings' key per node for its newest reading, in one read-
// only snapshot. Readings moved into the archive's blocks (store/blocks.h)
// count as their rows did: a node's newest archived reading is the last of
// its last block, decoded when the model first sees that block and kept
// while it stays the same; a node whose newest readings reach into its
// blocks learns its interval from them too. The intervals come from a cache:
// a node is learned again once its reading count has moved by
// kRelearnReadings (or at all, while it has fewer than kLearnReadings),
// which costs one short key read of its newest readings. A server learns in
// the background (one owned thread, kLearnPerStatement nodes a statement),
// so that a read never waits for it: a node not learned yet shows
// usualInterval -1 and the floors apply, for about a second after a start at
// a thousand nodes.
//
// Thread safety: the free functions are pure. A HealthModel may be read
// from any number of threads at once; its cache is guarded by its own lock,
// which is never held while the database is asked.
#pragma once

#include <httplib.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"

class SQLconnectPool;

enum class NodeState { live, late, silent, never, unregistered };

// "live", "late", "silent", "never" or "unregistered".
const char* nodeStateName(NodeState state);

struct NodeHealth {
  std::string name;  // the node's name, its bytes as stored
  NodeState state = NodeState::never;
  std::int64_t registeredAt = -1;  // ms since the epoch; -1 for a name never registered
  std::int64_t lastReading = -1;   // receiveTime of the newest reading; -1 when none
  // ms; -1 while not known (fewer than 2 readings, or not learned yet)
  std::int64_t usualInterval = -1;
  std::int64_t lateAfter = 0;    // late once the newest reading is older than this (ms)
  std::int64_t silentAfter = 0;  // silent once the newest reading is older than this (ms)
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
// Nodes learned in one statement (one short read by the key each).
inline constexpr int kLearnPerStatement = 32;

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

// The health settings of config.txt (the keys healthLateFactor,
// healthSilentFactor, healthSilentFloor and healthSilentWindow of the
// Settings table, config/settings.h).
HealthSettings healthSettingsOf(const Settings& settings);

// When a HealthModel learns the intervals of the nodes that need it: in the
// read that found them (every such node before the read answers), or on the
// model's own thread, while reads answer with what is known.
enum class HealthLearning { duringRead, background };

// The health of every node, keeping the learned intervals between reads.
class HealthModel {
 public:
  // Keeps a reference to `pool`, which must outlive the model. With
  // background learning, starts the learning thread (on a small stack);
  // when it cannot start, the model learns during reads instead.
  HealthModel(SQLconnectPool& pool, HealthSettings settings,
              HealthLearning learning = HealthLearning::duringRead);
  // Stops and joins the learning thread (after its statement under way).
  ~HealthModel();
  HealthModel(const HealthModel&) = delete;
  HealthModel& operator=(const HealthModel&) = delete;

  // Every registered node and every name with readings, in natural order of
  // names, as at `nowMs` (ms since the epoch). Returns false, leaving `out`
  // empty, when the database failed; a failed learning of intervals only
  // leaves those intervals unknown (and tried again at the next read).
  bool read(std::int64_t nowMs, std::vector<NodeHealth>& out);

  const HealthSettings& settings() const { return settings_; }

 private:
  struct Learned {
    std::int64_t usual = -1;
    std::int64_t atReadings = 0;
  };
  // The newest archived reading of a node: the last reading of its last
  // block, which is known while that block stays as it is.
  struct ArchivedNewest {
    std::int64_t firstTime = 0;
    std::int64_t lastTime = 0;
    std::int64_t blockReadings = 0;
    std::int64_t time = 0;
    std::int64_t id = 0;
    std::string values[3];
  };
  // Reads every node's registration, count and newest reading (rows and
  // archived) in one snapshot into `nodes`, keyed by name. Returns false
  // when the database failed.
  bool readSnapshot(std::map<std::string, NodeHealth>& nodes);
  // Learns the names of `wanted` (name, reading count) and keeps the
  // results. Returns false when the database failed.
  bool learn(const std::vector<std::pair<std::string, std::int64_t>>& wanted);
  static void* start(void* model);
  void learnInBackground();

  SQLconnectPool& pool_;
  const HealthSettings settings_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::map<std::string, Learned> learned_;  // guarded by lock_
  // Of the nodes with blocks, as last read; guarded by lock_.
  std::map<std::string, ArchivedNewest> archivedNewest_;
  std::map<std::string, std::int64_t> wanted_;  // for the thread; guarded by lock_
  bool stopping_ = false;                       // guarded by lock_
  pthread_t thread_{};
  bool background_ = false;  // the thread runs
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

// GET /GetHealth: answers healthJson of `model` read now, as
// application/json; 503 with a one-line reason when the database failed.
void answerHealth(HealthModel& model, const httplib::Request& req, httplib::Response& res);
