// The node health model: the states' table, the usual interval, the
// settings of config.txt, the model read from the real database, and
// GET /GetHealth from the real server.
#include "health/health.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "store/statements.h"
#include "support.h"
#include "traffic.h"

namespace {

using testing_support::Direct;

// --- The states, by times alone --------------------------------------------

struct StateCase {
  const char* what;
  std::int64_t age;  // now - lastReading; the reading is at 1,000,000
  // The usual gap between readings in milliseconds; -1 stands for an interval that is not known,
  // which leaves just the floors to judge by.
  std::int64_t usual;
  HealthSettings settings;
  NodeState expected;
};

// A silentWindowMs above 0 replaces both the silent factor and its floor, and it caps the late
// window too. With 5000 and a usual interval of 60000, the late window would be 180000 but becomes
// 5000, so the node goes from live straight to silent.
HealthSettings fixedWindow(std::int64_t ms) {
  HealthSettings s;
  s.silentWindowMs = ms;
  return s;
}

// The late floor is 0 so that the late factor alone decides. For a usual interval of 1000 the late
// window is 2.5 x 1000 = 2500 and the silent window 4 x 1000 = 4000, which is above its floor of
// 1000. The floor still keeps the silent window positive when the interval is 0 or unknown.
HealthSettings slowFactors() {
  HealthSettings s;
  s.lateFactor = 2.5;
  s.silentFactor = 4;
  s.silentFloorMs = 1000;
  s.lateFloorMs = 0;
  return s;
}

// The cases sit on both sides of each limit because a window includes its last millisecond: at an
// age of 3000 with a usual interval of 1000 the node is still live, at 3001 it is late. An age
// below 0, a reading stamped after now, counts as live.
TEST(HealthStates, FollowTheWindowsOfTheUsualInterval) {
  const HealthSettings defaults;
  const std::vector<StateCase> cases = {
      {"just posted", 0, 1000, defaults, NodeState::live},
      {"a reading from the future", -5000, 1000, defaults, NodeState::live},
      {"at three intervals", 3000, 1000, defaults, NodeState::live},
      {"just past three intervals", 3001, 1000, defaults, NodeState::late},
      {"10 x 1 s is under the floor of a minute", 59000, 1000, defaults, NodeState::late},
      {"at the floor of a minute", 60000, 1000, defaults, NodeState::late},
      {"past the floor of a minute", 60001, 1000, defaults, NodeState::silent},
      {"a fast node is late only after the late floor", 1999, 100, defaults, NodeState::live},
      {"a fast node past the late floor", 2001, 100, defaults, NodeState::late},
      {"a minute node within three minutes", 180000, 60000, defaults, NodeState::live},
      {"a minute node after five minutes", 300000, 60000, defaults, NodeState::late},
      {"a minute node within its ten minutes", 600000, 60000, defaults, NodeState::late},
      {"a minute node past ten minutes", 600001, 60000, defaults, NodeState::silent},
      {"unknown interval: the floors", 1500, -1, defaults, NodeState::live},
      {"unknown interval: late after the late floor", 2500, -1, defaults, NodeState::late},
      {"unknown interval: silent after a minute", 60001, -1, defaults, NodeState::silent},
      {"fixed window: silent after it whatever the interval", 5001, 60000, fixedWindow(5000),
       NodeState::silent},
      {"fixed window: late after three intervals", 4000, 1000, fixedWindow(5000), NodeState::late},
      {"fixed window: a slow node's late window capped to it", 4999, 60000, fixedWindow(5000),
       NodeState::live},
      {"fixed window under the late floor: never late", 1000, 1000, fixedWindow(1000),
       NodeState::live},
      {"fixed window under the late floor: then silent", 1001, 1000, fixedWindow(1000),
       NodeState::silent},
      {"other factors: live within 2.5 intervals", 2500, 1000, slowFactors(), NodeState::live},
      {"other factors: late after", 2501, 1000, slowFactors(), NodeState::late},
      {"other factors: silent after 4 intervals", 4001, 1000, slowFactors(), NodeState::silent},
  };
  for (const StateCase& c : cases) {
    EXPECT_EQ(classify(1000000 + c.age, 1000000, c.usual, c.settings), c.expected)
        << c.what << ": got "
        << nodeStateName(classify(1000000 + c.age, 1000000, c.usual, c.settings));
  }
  // A last reading of -1 means no reading and has to be recognised before an age is computed.
  // Taken as a time it would give an age of 1000001, which is past the floor of 60000 and would
  // come out as silent.
  EXPECT_EQ(classify(1000000, -1, -1, defaults), NodeState::never);
  EXPECT_EQ(classify(1000000, -1, 1000, fixedWindow(5000)), NodeState::never);
}

TEST(HealthStates, WindowsAreOrderedAndSurviveHugeIntervals) {
  const HealthSettings defaults;
  // The largest interval, multiplied by a factor of 3 or 10, does not fit in 64 bits, so the
  // windows have to be limited before they are turned back into whole milliseconds. A wrapped
  // product could be negative and break both checks below.
  for (const std::int64_t usual :
       {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, std::int64_t{1000},
        std::int64_t{86400000}, std::int64_t{INT64_MAX / 2}}) {
    for (const HealthSettings& s : {defaults, fixedWindow(1000), slowFactors()}) {
      // With a fixed window of 1000 this holds only if the late floor of 2000 is capped to the
      // window. A late window above the silent one would leave the two limits contradicting each
      // other.
      EXPECT_LE(lateWindow(usual, s), silentWindow(usual, s)) << usual;
      EXPECT_GT(silentWindow(usual, s), 0) << usual;
    }
  }
  // For 0 the product is 0, so the floor of 60000 applies. For 120000 the factors win: 10 x 120000
  // = 1200000 for silent and 3 x 120000 = 360000 for late.
  EXPECT_EQ(silentWindow(0, defaults), 60000);
  EXPECT_EQ(silentWindow(120000, defaults), 1200000);
  EXPECT_EQ(lateWindow(120000, defaults), 360000);
}

TEST(HealthStates, EveryStateHasItsName) {
  EXPECT_STREQ(nodeStateName(NodeState::live), "live");
  EXPECT_STREQ(nodeStateName(NodeState::late), "late");
  EXPECT_STREQ(nodeStateName(NodeState::silent), "silent");
  EXPECT_STREQ(nodeStateName(NodeState::never), "never");
  EXPECT_STREQ(nodeStateName(NodeState::unregistered), "unregistered");
}

// --- The usual interval ----------------------------------------------------

// Times newest first: `count` readings `step` apart, ending at `newest`.
std::vector<std::int64_t> regular(std::int64_t newest, std::int64_t step, int count) {
  std::vector<std::int64_t> times;
  // The newest time comes first, as usualIntervalOf expects: regular(5000, 1000, 3) gives 5000,
  // 4000, 3000.
  for (int i = 0; i < count; ++i) times.push_back(newest - i * step);
  return times;
}

TEST(HealthInterval, IsTheMedianGapBetweenArrivals) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> newestFirst;
    std::int64_t expected;
  };
  // Bursts of 5 readings 10 ms apart, one burst a minute.
  std::vector<std::int64_t> bursts;
  // Of the 34 gaps, 28 are 10 ms and 6 lie between bursts, so a plain median would give 10. The
  // expected value is the gap from the oldest reading of one burst to the newest of the burst
  // before it: 60000 - 40 = 59960.
  for (int burst = 0; burst < 7; ++burst)
    for (int i = 0; i < 5; ++i) bursts.push_back(10000000 - burst * 60000 - i * 10);
  // Every 5 s, then an hour's outage (a restart), then three more readings.
  std::vector<std::int64_t> restarted = regular(20000000, 5000, 3);
  // The older run is appended after the newer one to keep the times newest first. It begins
  // exactly 3600000 below 19990000, the last of the first three, so one of the 32 gaps is an hour
  // and the other 31 are 5000, and the outage cannot move the median.
  for (const std::int64_t t : regular(20000000 - 10000 - 3600000, 5000, 30)) restarted.push_back(t);
  // Jitter around 2 s: gaps 1900, 2200, 1900, 1950, 2150, 1900.
  const std::vector<std::int64_t> jitter = {20000, 18100, 15900, 14000, 12050, 9900, 8000};
  const std::vector<Case> cases = {
      {"no reading", {}, -1},
      {"one reading", {5000}, -1},
      {"two readings", {5000, 2000}, 3000},
      {"every second", regular(1000000, 1000, 33), 1000},
      {"every minute", regular(100000000, 60000, 20), 60000},
      {"a fast node (10 per second)", regular(1000000, 100, 33), 100},
      {"a batch stored in one millisecond", {7000, 7000, 7000}, 0},
      {"bursts: the pace of the bursts", bursts, 60000 - 40},
      {"a restart after an outage leaves it", restarted, 5000},
      {"jitter: the upper median", jitter, 1950},
  };
  // Fewer than two readings have no gap and give -1, while 0 is a real result, for readings stored
  // in the same millisecond. With an even number of gaps the upper middle one counts: the jitter
  // case sorts to 1900, 1900, 1900, 1950, 2150, 2200 and gives 1950.
  for (const Case& c : cases) EXPECT_EQ(usualIntervalOf(c.newestFirst), c.expected) << c.what;
}

// --- The settings in config.txt ---------------------------------------------

TEST(HealthSettingsFile, AreCheckedAndReadWithDefaultsForAbsentKeys) {
  const HealthSettings defaults = healthSettingsOf(settingsOf({}));
  EXPECT_EQ(defaults.lateFactor, 3);
  EXPECT_EQ(defaults.silentFactor, 10);
  EXPECT_EQ(defaults.silentFloorMs, 60000);
  EXPECT_EQ(defaults.silentWindowMs, 0);

  // The values differ from the defaults, so that a setting that was not read would show, apart
  // from the window: its 0 is the default and is accepted although it lies below the minimum of
  // 1000, since it turns the fixed window off.
  const Record good = {{"healthLateFactor", "2.5"},
                       {"healthSilentFactor", "20"},
                       {"healthSilentFloor", "30000"},
                       {"healthSilentWindow", "0"}};
  for (const auto& [key, text] : good) EXPECT_EQ(keyProblem(good, key), "") << key;
  const HealthSettings read = healthSettingsOf(settingsOf(good));
  EXPECT_EQ(read.lateFactor, 2.5);
  EXPECT_EQ(read.silentFactor, 20);
  EXPECT_EQ(read.silentFloorMs, 30000);
  EXPECT_EQ(read.silentWindowMs, 0);
  // The upper limit is 365 days in milliseconds and does not fit in 32 bits, so the value has to
  // stay 64 bits wide from the text to the setting.
  EXPECT_EQ(healthSettingsOf(settingsOf({{"healthSilentWindow", "31536000000"}})).silentWindowMs,
            31536000000);

  const std::string factor = " should be a number from 1 to 1000";
  const std::string window = " should be whole milliseconds from 1000 to 31536000000";
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> bad = {
      {{"healthLateFactor", "0.5"}, "healthLateFactor" + factor},
      {{"healthLateFactor", "1001"}, "healthLateFactor" + factor},
      {{"healthLateFactor", "3."}, "healthLateFactor" + factor},
      {{"healthSilentFactor", "1.2.3"}, "healthSilentFactor" + factor},
      {{"healthSilentFactor", "-4"}, "healthSilentFactor" + factor},
      {{"healthSilentFloor", "999"}, "healthSilentFloor" + window},
      {{"healthSilentFloor", "0"}, "healthSilentFloor" + window},
      {{"healthSilentFloor", "1e5"}, "healthSilentFloor" + window},
      {{"healthSilentWindow", "31536000001"}, "healthSilentWindow" + window + " (or 0)"},
  };
  // The text has to be a plain number from end to end: "3.", "1.2.3" and "1e5" are refused
  // although a lenient parser would take a number from the front of them. The other cases lie just
  // outside a range, or are 0 or negative. The "(or 0)" belongs to the window alone, as a floor of
  // 0 is refused.
  for (const auto& [pair, message] : bad) {
    const Record config = {{pair.first, pair.second}};
    EXPECT_EQ(keyProblem(config, pair.first), message) << pair.second;
    // A refused value leaves the default.
    const HealthSettings kept = healthSettingsOf(settingsOf(config));
    EXPECT_EQ(kept.lateFactor, 3);
    EXPECT_EQ(kept.silentFactor, 10);
    EXPECT_EQ(kept.silentFloorMs, 60000);
    EXPECT_EQ(kept.silentWindowMs, 0);
  }
}

// --- The model, from the real database -------------------------------------

class HealthDb : public testing_support::PoolFixture {
 protected:
  // Stores readings of `name` at `times`, with the values of the newest
  // given; ids from `firstId` on.
  void store(const std::string& name, const std::vector<std::int64_t>& times, long firstId,
             double value = 1) {
    // All rows of one call get the same three values: value, value + 1 and value + 2. Ids rise
    // while the times fall, so the newest reading has the lowest id. The list of times must not be
    // empty, since VALUES without a row is not valid SQL, and the id ranges of a test's calls must
    // not overlap if ids are to stay distinct.
    std::string sql =
        "INSERT INTO kiv.nodedata (id, receiveTime, Nodename, airPressure, lumen, humidity) "
        "VALUES ";
    for (std::size_t i = 0; i < times.size(); ++i) {
      if (i > 0) sql += ',';
      sql += "(" + std::to_string(firstId + static_cast<long>(i)) + "," + std::to_string(times[i]) +
             "," + hexLiteral(name) + "," + std::to_string(value) + "," +
             std::to_string(value + 1) + "," + std::to_string(value + 2) + ")";
    }
    db_.exec(sql);
  }
  void registerName(const std::string& name, std::int64_t at) {
    db_.exec("INSERT INTO kiv.nodestatus (Nodename, createTime) VALUES (" + hexLiteral(name) + "," +
             std::to_string(at) + ")");
  }
  // The pointer refers into the vector that was passed in, so it is valid only until that vector
  // is changed or read into again. A name that is not there gives nullptr, which the tests check
  // before they use it.
  static const NodeHealth* find(const std::vector<NodeHealth>& nodes, const std::string& name) {
    for (const NodeHealth& node : nodes)
      if (node.name == name) return &node;
    return nullptr;
  }

  Direct db_;
};

// A fixed time that the tests pass to the model as now, so that the ages and states come out the
// same whenever they run.
constexpr std::int64_t kNow = 1766361600000;

TEST_F(HealthDb, EveryRegisteredNodeAndEveryNameWithReadingsInNaturalOrder) {
  // The names are registered out of order, so the order of the result has to come from the model
  // and not from the rows.
  registerName("ESP10", kNow - 86400000);
  registerName("ESP2", kNow - 7200000);
  registerName("ESP1", kNow - 3600000);
  // ESP2 posts every second; its newest millisecond holds two readings, the
  // later id is the newest.
  store("ESP2", regular(kNow - 500, 1000, 40), 1, 5);
  store("ESP2", {kNow - 500}, 100, 1013.25);
  // ESP10 posted every minute and stopped 20 minutes ago.
  store("ESP10", regular(kNow - 1200000, 60000, 10), 200, 7);
  // Readings from a name that never registered, one a second.
  store("stray", regular(kNow - 100, 1000, 5), 300, 9);

  HealthModel model(pool(), HealthSettings{});
  std::vector<NodeHealth> nodes;
  ASSERT_TRUE(model.read(kNow, nodes));
  std::vector<std::string> names;
  for (const NodeHealth& node : nodes) names.push_back(node.name);
  // Natural order compares the digits as a number, so ESP2 comes before ESP10; compared byte by
  // byte it would come after it. The list joins registered names without readings (ESP1) with
  // names that have readings but no registration (stray).
  EXPECT_EQ(names, (std::vector<std::string>{"ESP1", "ESP2", "ESP10", "stray"}));

  const NodeHealth* esp1 = find(nodes, "ESP1");
  ASSERT_NE(esp1, nullptr);
  EXPECT_EQ(esp1->state, NodeState::never);
  EXPECT_EQ(esp1->registeredAt, kNow - 3600000);
  EXPECT_EQ(esp1->lastReading, -1);
  EXPECT_EQ(esp1->usualInterval, -1);
  EXPECT_EQ(esp1->readings, 0);
  EXPECT_FALSE(esp1->airPressure.has_value());

  const NodeHealth* esp2 = find(nodes, "ESP2");
  ASSERT_NE(esp2, nullptr);
  EXPECT_EQ(esp2->state, NodeState::live);
  EXPECT_EQ(esp2->lastReading, kNow - 500);
  EXPECT_EQ(esp2->readings, 41);
  // The two readings in the newest millisecond add one gap of 0, which the median absorbs among
  // the gaps of 1000. The late window is then 3 x 1000, while 10 x 1000 stays under the floor, so
  // 60000 applies.
  EXPECT_EQ(esp2->usualInterval, 1000);
  EXPECT_EQ(esp2->lateAfter, 3000);
  EXPECT_EQ(esp2->silentAfter, 60000);
  // The reading with id 100 shares its millisecond with id 1, whose value is 5. Getting 1013.25
  // here shows that the higher id decides between equal times.
  EXPECT_EQ(esp2->airPressure, 1013.25);
  EXPECT_EQ(esp2->lumen, 1014.25);
  EXPECT_EQ(esp2->humidity, 1015.25);

  const NodeHealth* esp10 = find(nodes, "ESP10");
  ASSERT_NE(esp10, nullptr);
  // The last reading is 1200000 old and the silent window is 10 x 60000 = 600000.
  EXPECT_EQ(esp10->state, NodeState::silent);
  EXPECT_EQ(esp10->usualInterval, 60000);
  EXPECT_EQ(esp10->silentAfter, 600000);
  EXPECT_EQ(esp10->readings, 10);
  EXPECT_EQ(esp10->airPressure, 7);

  const NodeHealth* stray = find(nodes, "stray");
  ASSERT_NE(stray, nullptr);
  // A missing registration outweighs the age: the newest reading is 100 ms old, yet the state is
  // not live. The registration time is -1 in that case.
  EXPECT_EQ(stray->state, NodeState::unregistered);
  EXPECT_EQ(stray->registeredAt, -1);
  EXPECT_EQ(stray->readings, 5);
  EXPECT_EQ(stray->lastReading, kNow - 100);
  // How recent its readings are stays at hand for a rule.
  EXPECT_EQ(classify(kNow, stray->lastReading, stray->usualInterval, model.settings()),
            NodeState::live);

  // Without a cache, the same.
  std::vector<NodeHealth> once;
  ASSERT_TRUE(readHealth(pool(), kNow, HealthSettings{}, once));
  ASSERT_EQ(once.size(), nodes.size());
  for (std::size_t i = 0; i < once.size(); ++i) {
    EXPECT_EQ(once[i].name, nodes[i].name);
    EXPECT_EQ(once[i].state, nodes[i].state);
    EXPECT_EQ(once[i].usualInterval, nodes[i].usualInterval);
  }
}

TEST_F(HealthDb, TheIntervalIsLearnedAgainOnlyAfterTheCountMoved) {
  // N is not registered, so its readings are the one thing that puts it in the list. The end of
  // the test depends on that.
  store("N", regular(kNow - 60000, 1000, 40), 1);
  HealthModel model(pool(), HealthSettings{});
  std::vector<NodeHealth> nodes;
  ASSERT_TRUE(model.read(kNow, nodes));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].usualInterval, 1000);
  // A few readings at another pace: the learned interval stays.
  store("N", {kNow - 40000, kNow - 20000, kNow}, 100);
  ASSERT_TRUE(model.read(kNow, nodes));
  EXPECT_EQ(nodes[0].usualInterval, 1000);
  // The count follows the new rows at once, 40 + 3, even while the learned interval is kept.
  EXPECT_EQ(nodes[0].readings, 43);
  // Enough of them to move the count: learned again, now at 20 s.
  store("N", regular(kNow + 600000, 20000, 30), 200);
  ASSERT_TRUE(model.read(kNow + 600000, nodes));
  EXPECT_EQ(nodes[0].usualInterval, 20000);
  // After a reset, no reading: the interval is forgotten.
  db_.exec("DELETE FROM kiv.nodedata");
  ASSERT_TRUE(model.read(kNow, nodes));
  // The read succeeds with an empty list, which also shows that the nodes of the earlier read do
  // not linger in the vector.
  EXPECT_TRUE(nodes.empty());
}

TEST_F(HealthDb, LearningInTheBackgroundFillsInEveryNodeSoon) {
  // More than three times kLearnPerStatement, so that learning limited to that many nodes at a
  // time has to go round several times before all are known.
  const int count = 3 * kLearnPerStatement + 5;
  std::string sql =
      "INSERT INTO kiv.nodedata (id, receiveTime, Nodename, airPressure, lumen, humidity) VALUES ";
  for (int i = 0; i < count; ++i) {
    if (i > 0) sql += ',';
    const std::string name = "'ESP" + std::to_string(i) + "'";
    // Two readings per node, 5000 ms apart, are the fewest that give an interval. Node i takes the
    // ids 2i + 1 and 2i + 2, so node 0 has 1 and 2, node 1 has 3 and 4, and no id repeats.
    sql += "(" + std::to_string(2 * i + 1) + "," + std::to_string(kNow - 5000) + "," + name +
           ",1,1,1),(" + std::to_string(2 * i + 2) + "," + std::to_string(kNow) + "," + name +
           ",1,1,1)";
  }
  db_.exec(sql);
  HealthModel model(pool(), HealthSettings{}, HealthLearning::background);
  std::vector<NodeHealth> nodes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int known = 0;
  do {
    // The reads have to succeed and list all nodes while learning is still under way; just the
    // interval may be missing. The deadline ends the loop if learning stalls, and the check after
    // the loop then fails with the number of nodes known.
    ASSERT_TRUE(model.read(kNow, nodes));
    ASSERT_EQ(nodes.size(), static_cast<std::size_t>(count));
    known = 0;
    for (const NodeHealth& node : nodes) {
      // Not learned yet: unknown, and judged by the floors.
      if (node.usualInterval == -1) {
        // This is the late floor. Once the interval of 5000 is known the late window becomes 3 x
        // 5000 = 15000.
        EXPECT_EQ(node.lateAfter, 2000) << node.name;
      } else {
        EXPECT_EQ(node.usualInterval, 5000) << node.name;
        ++known;
      }
    }
    if (known < count) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (known < count && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(known, count);
  // The names count up from ESP0, so in natural order ESPn stands at index n. In byte order ESP10
  // would follow ESP1 and take index 2.
  EXPECT_EQ(nodes[2].name, "ESP2");
  EXPECT_EQ(nodes[10].name, "ESP10");
}

// The model of readings as rows, and of the same readings once their old
// days are archived: a node whose readings are all archived (its newest
// millisecond holds two readings: the later id is the newest), one whose
// usual interval is learned from its rows of today and its archived days,
// and one of rows only. The JSON is the same, read by a new model and
// again by the same one (which then knows the newest archived readings).
TEST_F(HealthDb, TheModelIsTheSameOnceReadingsAreArchived) {
  constexpr std::int64_t day0 = 1766016000000;  // a UTC midnight
  // The real clock is used instead of kNow because archiveOldReadings is given no time, while some
  // readings here have to be recent enough to stay rows.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  registerName("all", 1);
  registerName("hourly", 2);
  // Readings three hours apart, 24 of them, fill the three days from day0, eight a day. The newest
  // falls on the last millisecond of the third day, right at the edge between two days.
  store("all", regular(day0 + 3 * 86400000 - 1, 10800000, 24), 1, 3);
  store("all", {day0 + 3 * 86400000 - 1}, 100, 1013.25);
  store("hourly", regular(day0 + 3 * 86400000 - 1000, 3600000, 72), 200, 5);
  // Every ten minutes up to a minute ago (rows of today): 5 of the newest 33.
  store("hourly", regular(now - 60000, 600000, 5), 300, 6);
  store("fresh", regular(now - 500, 2000, 40), 400, 7);

  // The same now goes into the model and the JSON in all calls, so two results can differ only
  // through the data. A failed read is reported with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  auto json = [&](HealthModel& model) {
    std::vector<NodeHealth> nodes;
    EXPECT_TRUE(model.read(now, nodes));
    return healthJson(nodes, now, model.settings());
  };
  HealthModel before(pool(), HealthSettings{});
  const std::string rows = json(before);
  // The result from the rows is checked first: comparing before and after would prove little if
  // both were wrong in the same way.
  ASSERT_NE(rows.find("\"lastReading\":" + std::to_string(day0 + 3 * 86400000 - 1) +
                      ",\"usualInterval\":10800000"),
            std::string::npos)
      << rows;
  ASSERT_NE(rows.find("\"airPressure\":1013.25"), std::string::npos) << rows;
  // The newest 33 readings of "hourly" are 5 recent rows and 28 old ones: 4 gaps of ten minutes,
  // one long gap and 27 of an hour, so the median is an hour. With the archived days left out it
  // would be 600000.
  ASSERT_NE(rows.find("\"usualInterval\":3600000"), std::string::npos) << rows;

  // The old readings are the 24 + 1 of "all" and the 72 of "hourly". The next check makes sure
  // that no row of "all" is left, so what the model reports for it afterwards must come from the
  // archive.
  ASSERT_GE(testing_support::archiveOldReadings(pool()), 25 + 72);
  ASSERT_EQ(db_.scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename = 'all'"), "0");
  HealthModel after(pool(), HealthSettings{});
  EXPECT_EQ(json(after), rows);
  EXPECT_EQ(json(after), rows) << "read again, with what the model kept";
}

TEST_F(HealthDb, AnUnreachableDatabaseIsAFailedRead) {
  useUnreachableDatabase();
  HealthModel model(pool(), HealthSettings{});
  std::vector<NodeHealth> nodes;
  // The false result is what tells a failed read from a database without nodes, which gives true
  // and an empty list.
  EXPECT_FALSE(model.read(kNow, nodes));
  EXPECT_TRUE(nodes.empty());
}

// --- GET /GetHealth from the real server ------------------------------------

class HealthServer : public ::testing::Test {
 protected:
  // The server under test works on the same database, so rows left by an earlier test would show
  // up in its reply.
  void SetUp() override { testing_support::clearTables(); }
};

std::string get(int port, const std::string& path, int& status) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(10, 0);
  const auto res = cli.Get(path);
  // Without a reply the status is 0, which no HTTP answer uses, and the body is empty.
  status = res ? res->status : 0;
  return res ? res->body : std::string();
}

std::int64_t field(const std::string& json, const std::string& key) {
  std::smatch m;
  // A missing key gives -2, because -1 is a value the reply really uses. The first match in the
  // text counts, so a key of the nodes is reliable only for a reply with a single node, and a
  // fraction is cut off at its point.
  if (!std::regex_search(json, m, std::regex("\"" + key + "\":(-?[0-9]+)"))) return -2;
  return std::stoll(m[1]);
}

std::string stateIn(const std::string& json) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"state\":\"([a-z]+)\""))) return "";
  return m[1];
}

TEST_F(HealthServer, AnswersJsonWithOddNamesEscaped) {
  Direct db;
  // A quote, a backslash, a control byte, a byte that is no UTF-8 and an é.
  const std::string odd = std::string("a\"b\\c\x01") + "\xff" + "\xc3\xa9";
  db.exec("INSERT INTO kiv.nodestatus (Nodename, createTime) VALUES (" + hexLiteral(odd) +
          ", 1700000000000), ('ESP0', 1700000000001)");
  db.exec(
      "INSERT INTO kiv.nodedata (id, receiveTime, Nodename, airPressure, lumen, humidity) VALUES "
      "(1, 1700000001000, " +
      hexLiteral(odd) + ", 1013.5, 0.1, -3)");
  testing_support::RunningServer server;
  int status = 0;
  const std::string body = get(server.port, "/GetHealth", status);
  EXPECT_EQ(status, 200);
  // The time in the reply comes from the server's clock and is matched by its 13 digits alone; the
  // settings must be the defaults.
  const std::regex shape(
      "\\{\"now\":[0-9]{13},\"settings\":\\{\"lateFactor\":3,\"lateFloor\":2000,"
      "\"silentFactor\":10,\"silentFloor\":60000,\"silentWindow\":0\\},\"nodes\":\\[(.*)\\]\\}");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(body, m, shape)) << body;
  EXPECT_EQ(m[1].str(),
            "{\"name\":\"ESP0\",\"state\":\"never\",\"registeredAt\":1700000000001,"
            "\"lastReading\":-1,\"usualInterval\":-1,\"lateAfter\":2000,\"silentAfter\":60000,"
            "\"readings\":0,\"airPressure\":null,\"lumen\":null,\"humidity\":null},"
            "{\"name\":\"a\\\"b\\\\c\\u0001\\ufffd\xc3\xa9\",\"state\":\"silent\","
            "\"registeredAt\":1700000000000,\"lastReading\":1700000001000,\"usualInterval\":-1,"
            "\"lateAfter\":2000,\"silentAfter\":60000,\"readings\":1,\"airPressure\":1013.5,"
            "\"lumen\":0.1,\"humidity\":-3}");
  httplib::Client cli("127.0.0.1", server.port);
  const auto res = cli.Get("/GetHealth");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
}

TEST_F(HealthServer, ANodeTurnsSilentAfterItsWindowAndLiveWithItsNextReading) {
  Direct db;
  db.exec("INSERT INTO kiv.nodestatus (Nodename, createTime) VALUES ('ESP0', 1700000000000)");
  const int port = testing_support::freePort();
  testing_support::ServerProcess server(testing_support::configFor(std::to_string(port)) +
                                        "&healthSilentWindow=1000");
  ASSERT_TRUE(server.waitUntilListening(port)) << server.out() << server.err();
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(10, 0);
  const auto post = [&cli] {
    const auto res = cli.Post("/postData", "Nodename=ESP0&airPressure=1&lumen=2&humidity=3",
                              "application/x-www-form-urlencoded");
    return res && res->status == 200;
  };
  int status = 0;
  // The node is registered but has not posted yet, so it is neither silent nor missing from the
  // list.
  EXPECT_EQ(stateIn(get(port, "/GetHealth", status)), "never");
  ASSERT_TRUE(post());
  std::string body = get(port, "/GetHealth", status);
  EXPECT_EQ(field(body, "silentAfter"), 1000) << body;
  // Live while within the window (by the reply's own clock), then silent.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string state;
  do {
    body = get(port, "/GetHealth", status);
    ASSERT_EQ(status, 200);
    state = stateIn(body);
    // Both times come from the same reply, so delays between the server and this test do not
    // affect the comparison with the window.
    const std::int64_t age = field(body, "now") - field(body, "lastReading");
    if (state == "live") {
      EXPECT_LE(age, 1000) << body;
    } else {
      // The state late cannot occur here: the late floor of 2000 is capped to the fixed window of
      // 1000, so live is followed directly by silent.
      EXPECT_EQ(state, "silent") << body;
      EXPECT_GT(age, 1000) << body;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (state == "live" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(state, "silent") << body;
  ASSERT_TRUE(post());
  body = get(port, "/GetHealth", status);
  EXPECT_EQ(stateIn(body), "live") << body;
  EXPECT_EQ(field(body, "readings"), 2) << body;
}

TEST_F(HealthServer, ABadSettingStopsTheStartWithItsReason) {
  const int port = testing_support::freePort();
  testing_support::ServerProcess server(testing_support::configFor(std::to_string(port)) +
                                        "&healthSilentFactor=0");
  // A refused setting ends the process with status 0, so the exit status does not reveal the
  // refusal and the reason has to be looked for in the output. A factor starts at 1, unlike the
  // fixed window, for which 0 is allowed.
  EXPECT_EQ(server.waitForExit(), 0);
  EXPECT_NE(
      server.out().find("[error]errormessage:healthSilentFactor should be a number from 1 to 1000"),
      std::string::npos)
      << server.out();
}

}  // namespace
