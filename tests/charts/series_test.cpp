// Series and aggregates: the M4 reduction on its own, the aggregates that the
// database keeps against the readings they sum (any writer, concurrent
// writers, deletes, a reset, a killed database, an old database), the left
// status report against the seven statements it replaces, and the chart
// routes with their range and cap.
#include "charts/series.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::Direct;
using Rows = std::vector<std::vector<std::string>>;

// Both texts come from std::to_string, so a value reads with six decimals (50 becomes
// "50.000000"). A test that must tell points of equal value apart overwrites valueText afterwards.
SeriesPoint pointAt(std::int64_t time, double value) {
  SeriesPoint p;
  p.time = time;
  p.value = value;
  p.timeText = std::to_string(time);
  p.valueText = std::to_string(value);
  return p;
}

// Order and repeats are kept, so callers can check sorting and see two readings of the same
// millisecond as two entries.
std::vector<std::int64_t> timesOf(const std::vector<SeriesPoint>& points) {
  std::vector<std::int64_t> times;
  for (const auto& p : points) times.push_back(p.time);
  return times;
}

// ---- M4 on its own ------------------------------------------------------

TEST(M4, SpikesBetweenColumnEdgesSurviveWithFirstAndLast) {
  // 1,000 readings at 0..999 ms in 10 columns of 100 ms; spikes just after
  // and just before column edges, and a global low and high inside columns.
  std::map<std::int64_t, double> spikes = {{101, 50}, {199, -40}, {200, 45},
                                           {555, 99}, {556, -99}, {998, 60}};
  // Both ends of the range are inclusive: 0..999 is 1,000 ms, which makes ten columns of exactly
  // 100 ms.
  M4Columns m4(0, 999, 10);
  for (std::int64_t t = 0; t < 1000; ++t) {
    const auto s = spikes.find(t);
    // The background runs from 0 to 3, so every spike is the low or the high of its column. Column
    // 100..199, for example, has its high at 101 (50) and its low at 199 (-40), which is also its
    // last reading.
    m4.add(pointAt(t, s != spikes.end() ? s->second : (t % 7) * 0.5));
  }
  const auto points = m4.take();
  const auto times = timesOf(points);
  // Four readings a column at most (first, last, low, high) in ten columns.
  EXPECT_LE(points.size(), 40u);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_EQ(times.front(), 0);
  EXPECT_EQ(times.back(), 999);
  for (const auto& spike : spikes)
    EXPECT_NE(std::find(times.begin(), times.end(), spike.first), times.end()) << spike.first;
  // Every column keeps its own first and last reading.
  for (std::int64_t edge = 0; edge < 1000; edge += 100) {
    // For edge 100 this looks for the readings at 100 and 199. Most of these have ordinary
    // background values, so they survive as first and last, not as extremes.
    EXPECT_NE(std::find(times.begin(), times.end(), edge), times.end()) << edge;
    EXPECT_NE(std::find(times.begin(), times.end(), edge + 99), times.end()) << edge + 99;
  }
}

// The low 1 comes at positions 1 and 3 and the high 5 at positions 2 and 4. Ties must go to the
// earlier one, and a reading that fills two roles must come out once.
TEST(M4, EqualTimesAndEqualValuesKeepTheEarliestReadingOnce) {
  // Five readings in the same millisecond, then a constant stretch.
  M4Columns m4(10, 20, 1);
  const double values[] = {3, 1, 5, 1, 5};
  for (int i = 0; i < 5; ++i) {
    SeriesPoint p = pointAt(10, values[i]);
    // Time and value are the same for some of these readings, so the text is the mark that shows
    // which one was kept.
    p.valueText = "v" + std::to_string(i);
    m4.add(p);
  }
  // The value 2 lies between the low 1 and the high 5, so this stretch changes neither of them.
  // Its reading at 20 stays only because it is the column's last.
  for (int t = 11; t <= 20; ++t) m4.add(pointAt(t, 2));
  const auto points = m4.take();
  std::vector<std::string> kept;
  for (const auto& p : points) kept.push_back(p.valueText);
  // first (v0), the first low (v1), the first high (v2), and the last one.
  ASSERT_EQ(kept.size(), 4u);
  // The fourth text is left out here because it is the plain "2.000000" of the whole stretch; its
  // time, checked next, identifies it.
  EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.begin() + 3),
            (std::vector<std::string>{"v0", "v1", "v2"}));
  EXPECT_EQ(points.back().time, 20);
}

TEST(M4, OneReadingAndExtremeTimesStayInRange) {
  // A range of one millisecond split into 2,048 columns: a column width that rounds down to zero
  // would show here.
  M4Columns one(5, 5, 2048);
  one.add(pointAt(5, 1));
  one.add(pointAt(4, 9));  // outside the range: ignored
  EXPECT_EQ(timesOf(one.take()), (std::vector<std::int64_t>{5}));
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  // The distance from lo to hi does not fit in a signed 64-bit integer, so column arithmetic done
  // in that type would overflow.
  M4Columns wide(lo, hi, 3);
  for (const std::int64_t t : {lo, std::int64_t{0}, hi}) wide.add(pointAt(t, 1));
  // All three values are equal, so one column holding all of them would keep lo and hi and drop 0.
  // Getting 0 back shows that it has the middle column to itself.
  EXPECT_EQ(timesOf(wide.take()), (std::vector<std::int64_t>{lo, 0, hi}));
}

// ---- Database fixtures --------------------------------------------------

using SeriesDb = testing_support::PoolFixture;

// Fails the test where the aggregates differ from sums over the readings
// (rows and archived ones alike).
void expectAggregatesMatchReadings(const std::string& when) {
  // The two sides are read by separate statements, so writers must be finished before this is
  // called; a reading stored in between would look like a difference.
  Direct db;
  // A node may have several rows in nodeagg, so they are summed per node. HAVING drops nodes whose
  // sums are all zero: once a node's readings are deleted, it has no group on the other side to
  // compare with.
  const Rows kept = db.rows(
      "SELECT HEX(Nodename), SUM(readings), SUM(sumAirPressure), SUM(sumLumen), "
      "SUM(sumHumidity), SUM(wide) FROM kiv.nodeagg GROUP BY Nodename "
      "HAVING SUM(readings) <> 0 OR SUM(sumAirPressure) <> 0 OR SUM(sumLumen) <> 0 "
      "OR SUM(sumHumidity) <> 0 OR SUM(wide) <> 0 ORDER BY Nodename");
  // Repeats the rule of the kept sums: a value of magnitude 1e30 or more adds 0 to the sum and is
  // counted in wide instead. So 1e300 adds 0 here and 1 to wide. The cast makes the addition exact
  // and independent of row order, which a sum of doubles is not.
  auto exact = [](const std::string& c) {
    return "SUM(CAST(IF(ABS(" + c + ") < 1e30, " + c + ", 0) AS DECIMAL(65, 15)))";
  };
  // The last column counts values, not readings: a reading with two quantities of 1e30 or more
  // adds 2.
  const Rows summed =
      db.rows("SELECT HEX(Nodename), COUNT(*), " + exact("airPressure") + ", " + exact("lumen") +
              ", " + exact("humidity") +
              ", SUM((ABS(airPressure) >= 1e30) + (ABS(lumen) >= 1e30) + (ABS(humidity) >= 1e30)) "
              "FROM kiv.allreadings GROUP BY Nodename ORDER BY Nodename");
  // The cells are compared as text, so the number of decimals must agree too, not just the
  // amounts.
  EXPECT_EQ(kept, summed) << when;
}

// The quantities are passed as text so that a test decides the exact digits that are sent, with no
// double in between.
Record readingOf(std::int64_t time, const std::string& name, const std::string& air,
                 const std::string& lumen, const std::string& humidity) {
  return Record{{"receiveTime", std::to_string(time)},
                {"Nodename", name},
                {"airPressure", air},
                {"lumen", lumen},
                {"humidity", humidity}};
}

// The sign is written apart from the digits because integer division drops it for small amounts:
// -5 / 100 is 0, yet the result must be "-0.05". 12345 gives "123.45".
std::string cents(long long c) {
  const char* sign = c < 0 ? "-" : "";
  const long long a = std::llabs(c);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%lld.%02lld", sign, a / 100, a % 100);
  return buf;
}

// The left report as the seven statements over all readings make it.
std::string sevenStatementReport(const std::string& ip, const std::string& port,
                                 const std::string& listen) {
  // These statements read kiv.nodedata alone, so the result is a valid yardstick only while no
  // reading has been archived.
  Direct db;
  // The maps put the names in byte order, whatever order the database returns them in, so "Z"
  // comes before "esp1" in the expected text.
  std::map<std::string, std::string> life, records, a1, a2, a3;
  for (const auto& r : db.rows("SELECT Nodename ,count(*) FROM kiv.nodedata GROUP by Nodename"))
    records[r[0]] = r[1];
  const std::string registered = db.scalar("SELECT count(Nodename) FROM kiv.nodestatus");
  const std::string active = db.scalar("select count(distinct Nodename) FROM kiv.nodedata");
  const char* quantities[] = {"airPressure", "lumen", "humidity"};
  // Index i pairs a quantity with the map that receives its averages, so both arrays must stay in
  // the same order.
  std::map<std::string, std::string>* averages[] = {&a1, &a2, &a3};
  for (int i = 0; i < 3; ++i) {
    for (const auto& r : db.rows(std::string("SELECT Nodename,cast(avg(") + quantities[i] +
                                 ") as decimal(38, 2)) FROM kiv.nodedata GROUP by Nodename"))
      (*averages[i])[r[0]] = r[1];
  }
  // Removing the dot from seconds with three decimals gives milliseconds: 1766000000.123 becomes
  // 1766000000123. A node is alive if its newest reading is less than 1,000 ms old; a reading in
  // the future gives a negative age and counts as alive too.
  for (const auto& r : db.rows("select Nodename,if(REPLACE(unix_timestamp(NOW(3)), '.', "
                               "'')-max(receiveTime)<1000,\"life\",\"dead\")  FROM kiv.nodedata "
                               "group by Nodename "))
    life[r[0]] = r[1];
  std::string text = "[server status]\nSQLserver->" + ip + ":" + port +
                     "\nserver listen to->*:" + listen +
                     "\n\n[Nodestatus]\nRegister node numbers: " + registered +
                     "\nActive node numbers: " + active + "\n\n[life status]\n";
  // The names come from the readings, so a node that is registered but has stored nothing adds to
  // the registered count and gets no line here.
  for (const auto& e : life) text += e.first + ":" + e.second + "\n";
  text += "\n[number of records]\n";
  for (const auto& e : records) text += e.first + ":" + e.second + "\n";
  text += "\n[average data]\nNodeName | airPressure | lumen | humidity\n";
  // The names of the first map serve for all three, since the three averages group the same rows.
  for (const auto& e : a1)
    text += e.first + " | " + e.second + " | " + a2[e.first] + " | " + a3[e.first] + "\n";
  return text;
}

// Empty lines are kept, and text after the last newline is dropped: "a\n\nb" gives "a" and "". The
// reports end in a newline, so nothing of them is lost.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

// ---- The left report against the seven statements ----------------------

TEST_F(SeriesDb, LeftReportEqualsTheSevenStatementsOnRandomData) {
  // A fixed seed makes every run use the same data, so a failure can be repeated.
  std::mt19937_64 random(20261221);
  Direct db;
  // ESP1 never gets a reading, so the registered count and the active count differ.
  db.exec("INSERT INTO kiv.nodestatus (Nodename, createTime) VALUES ('ESP0', 1), ('ESP1', 2)");
  // Per node the two-decimal values in cents, to know where an average
  // falls exactly on half a cent.
  std::map<std::string, std::vector<std::vector<long long>>> cents3;
  // Names whose byte order differs from numeric or case-blind order (ESP10 before ESP2, esp1 after
  // Z), one with a space and one with bytes outside ASCII.
  std::vector<std::string> names = {"ESP2", "ESP10", "esp1", "Z", "a b", "\xC3\xA9t\xC3\xA9"};
  for (int i = 0; i < 40; ++i) names.push_back("ESP" + std::to_string(100 + i));
  std::int64_t time = 1700000000000;
  for (const auto& name : names) {
    const int count = 1 + static_cast<int>(random() % 60);
    std::string values;
    for (int k = 0; k < count; ++k) {
      std::vector<long long> v(3);
      for (auto& x : v) x = static_cast<long long>(random() % 400001) - 200000;  // ±2000.00
      // k = 4 is even and goes through the server, k = 13 is odd and goes to the outside writer,
      // so zeros take both ways in.
      if (k % 9 == 4) v[1] = 0;
      cents3[name].push_back(v);
      // Half through this server, half as an outside writer's multi-row
      // insert with ids of the database's own counter.
      if (k % 2 == 0) {
        ASSERT_TRUE(
            SQLWrite(pool(), readingOf(++time, name, cents(v[0]), cents(v[1]), cents(v[2])), isbusy)
                .stored());
      } else {
        // These rows are held back until the node's server writes are done, so ids and times do
        // not run in the same order.
        values += std::string(values.empty() ? "" : ",") + "(" + std::to_string(++time) + ", '" +
                  name + "', " + cents(v[0]) + ", " + cents(v[1]) + ", " + cents(v[2]) + ")";
      }
    }
    // A node with a single reading has none for the outside writer, and an INSERT with an empty
    // VALUES list is a syntax error.
    if (!values.empty())
      db.exec(
          "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
          "VALUES " +
          values);
  }
  // A node whose readings were all deleted, values the sums cannot hold
  // exactly, and a node that is alive (its newest reading is in the future).
  db.exec("DELETE FROM kiv.nodedata WHERE Nodename = 'Z'");
  // Without readings Z must have no line in either report, so it may not excuse a difference
  // either.
  cents3.erase("Z");
  // Neither 'huge' nor 'fine' is entered in cents3, so their lines get no rounding allowance and
  // must be equal in both reports.
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) VALUES "
      "(5, 'huge', 1e300, 1, 2), (6, 'huge', -1e299, 1.5, 2), "
      "(7, 'fine', 0.1234567890123456789, 1e-20, 3)");
  // Ten minutes ahead leaves room for a slow run: ESP0 is still alive when the second report is
  // made. The other readings are long past, so no node can change from life to dead between the
  // two calls.
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) VALUES "
      "(CAST(REPLACE(unix_timestamp(NOW(3)), '.', '') AS SIGNED) + 600000, 'ESP0', 1, 2, 3)");
  cents3["ESP0"].push_back({100, 200, 300});

  const std::string mine = GetstatusLeft(pool(), isbusy, "127.0.0.1", "3306", "8080");
  const std::string theirs = sevenStatementReport("127.0.0.1", "3306", "8080");
  ASSERT_NE(mine.find("ESP0:life\n"), std::string::npos) << mine;
  ASSERT_NE(mine.find("esp1:"), std::string::npos);
  // The newline in front ties the match to the start of a line.
  ASSERT_EQ(mine.find("\nZ:"), std::string::npos) << mine;
  const auto a = linesOf(mine), b = linesOf(theirs);
  // Lines are compared by position, which means something only if both reports have the same
  // number of them.
  ASSERT_EQ(a.size(), b.size()) << mine << "\n----\n" << theirs;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    // The seven statements sum doubles, whose order can move an average
    // that lies exactly on half a cent to either side; the exact sums round
    // it away from zero. No other line may differ.
    const std::string name = a[i].substr(0, a[i].find(" | "));
    // A line without " | " is taken whole as the name, and the table's heading yields "NodeName".
    // Neither is a key of cents3, so a difference in any line but a known node's averages stops
    // the test here.
    ASSERT_TRUE(cents3.count(name)) << "differs: " << a[i] << " vs " << b[i];
    const auto& rows = cents3[name];
    std::string expected = name;
    bool onHalfCent = false;
    for (int q = 0; q < 3; ++q) {
      long long sum = 0;
      for (const auto& r : rows) sum += r[q];
      const long long n = static_cast<long long>(rows.size());
      // sum / n cents rounded to whole cents, halves away from zero.
      const long long twice = 2 * std::llabs(sum);
      // For a sum of 5 cents over 2 readings, twice is 10 and 10 % 4 is 2, which equals n: the
      // average 2.5 lies on a half. For 3 cents over 4 readings, 6 % 8 is 6, which is not 4.
      onHalfCent = onHalfCent || (twice % (2 * n) == n);
      // Adding n before dividing by 2n rounds halves up on the magnitude, and the sign is put back
      // afterwards: (10 + 2) / 4 gives 3 for a sum of 5, and -3 for a sum of -5.
      const long long rounded = (twice + n) / (2 * n) * (sum < 0 ? -1 : 1);
      expected += " | " + cents(rounded);
    }
    // One quantity on a half cent is enough to excuse the line, but the whole line must then equal
    // the exactly rounded one.
    EXPECT_TRUE(onHalfCent) << "differs off a half cent: " << a[i] << " vs " << b[i];
    EXPECT_EQ(a[i], expected);
  }
}

TEST_F(SeriesDb, LeftReportOfEmptyTablesAndOfDeletedNodes) {
  Direct db;
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) VALUES "
      "(1, 'ESP0', 1, 2, 3), (2, 'ESP0', 2, 2, 4)");
  // Deleting takes the amounts out of the aggregates again. Anything left behind would show in
  // this report, or in the averages once ESP0 writes again below.
  db.exec("DELETE FROM kiv.nodedata");
  EXPECT_EQ(GetstatusLeft(pool(), isbusy, "h", "1", "2"), sevenStatementReport("h", "1", "2"));
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) VALUES "
      "(1, 'ESP0', 1, 2, 3), (2, 'ESP0', 2, -0.01, 4)");
  EXPECT_EQ(GetstatusLeft(pool(), isbusy, "h", "1", "2"), sevenStatementReport("h", "1", "2"));
  // The lumen average is (2 - 0.01) / 2 = 0.995, exactly half a cent, and must be shown as 1.00.
  EXPECT_NE(GetstatusLeft(pool(), isbusy, "h", "1", "2").find("ESP0 | 1.50 | 1.00 | 3.50\n"),
            std::string::npos);
}

// The report of readings as rows, and of the same readings once the old
// days are archived: nodes all archived (dead), archived and alive, and a
// node whose values the sums cannot hold, averaged from its readings in
// the order they were stored (a value of 1e30 and its negative later, with
// the small values between them lost to rounding, as the database loses
// them).
TEST_F(SeriesDb, LeftReportIsTheSameOnceReadingsAreArchived) {
  constexpr std::int64_t day0 = 1766016000000;  // a UTC midnight
  Direct db;
  db.exec("INSERT INTO kiv.nodestatus (Nodename, createTime) VALUES ('old', 1), ('mixed', 2)");
  testing_support::loadReadings("old", 0, day0, 25920);
  testing_support::loadReadings("mixed", 100000, day0, 2880, 60000);
  testing_support::loadReadings("wide", 200000, day0, 2880, 60000);
  // The two large values lie at noon of the first and of the second day, 7 ms past. Their fixed
  // ids let the test delete exactly these rows and later put them back in the same place in the
  // stored order.
  const std::string wideRows =
      "(900001, " + std::to_string(day0 + 43200007) + ", 'wide', 1e30, 1, 2), (900002, " +
      std::to_string(day0 + 86400000 + 43200007) + ", 'wide', -1e30, 0.5, 3)";
  const std::string insert =
      "INSERT INTO kiv.nodedata (id, receiveTime, Nodename, airPressure, lumen, humidity) VALUES ";
  db.exec(insert + wideRows);
  // A reading ten minutes ahead keeps 'mixed' alive through both reports, and it is too new to be
  // archived.
  db.exec(insert +
          "(900003, CAST(REPLACE(unix_timestamp(NOW(3)), '.', '') AS SIGNED) + 600000, 'mixed', "
          "1, 2, 3)");
  // Taken while every reading is still a row; it is the text that the report after the move must
  // repeat.
  const std::string rows = GetstatusLeft(pool(), isbusy, "h", "1", "2");
  // These checks make sure that the comparison covers a dead node, a live node and the node with
  // values too large for the sums.
  ASSERT_NE(rows.find("old:dead\n"), std::string::npos) << rows;
  ASSERT_NE(rows.find("mixed:life\n"), std::string::npos) << rows;
  ASSERT_NE(rows.find("\nwide | "), std::string::npos) << rows;

  // The node with wide values is archived while they are away (the move
  // skips such nodes), and they come back as rows inside its archived days.
  db.exec("DELETE FROM kiv.nodedata WHERE id IN (900001, 900002)");
  // The total is all the loaded readings of the three nodes; the future reading of 'mixed' is not
  // in it and stays a row.
  ASSERT_EQ(testing_support::archiveOldReadings(pool()), 25920 + 2880 + 2880);
  db.exec(insert + wideRows);
  // 'mixed' is left out of the count because its live reading is still a row. The 2 are the large
  // values just put back.
  ASSERT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename IN ('old', 'wide')"), "2");
  EXPECT_EQ(GetstatusLeft(pool(), isbusy, "h", "1", "2"), rows);
  expectAggregatesMatchReadings("archived");
}

// ---- Aggregates under writers, deletes and faults ------------------------

TEST_F(SeriesDb, ConcurrentWritersToOneNodeAndManyKeepAggregatesExact) {
  pool();  // made before the threads share it
  std::vector<std::thread> writers;
  std::atomic<int> stored{0};
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < 60; ++k) {
        // Half go to one shared node, half to nodes of their own.
        const std::string name = k % 2 == 0 ? "shared" : "own" + std::to_string(w);
        // The amounts run from negative to positive (k = 0 gives "-9.00", k = 30 gives "2.10"), so
        // a lost or doubled update changes the sums and not just the count.
        if (SQLWrite(pool(), readingOf(1000 + k, name, cents(k * 37 - 900), "0.05", cents(-k)),
                     isbusy)
                .stored())
          ++stored;
      }
    });
  }
  // An outside writer's multi-row inserts at the same time.
  writers.emplace_back([] {
    // The thread opens its own connection. Each statement touches the contended node and another
    // one together, so it needs the aggregates of both at the same time.
    Direct db;
    for (int k = 0; k < 20; ++k)
      db.exec(
          "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
          "VALUES (" +
          std::to_string(k) + ", 'shared', 1.25, 2, 3), (" + std::to_string(k) +
          ", 'outside', -1.25, 2, 3)");
  });
  for (auto& t : writers) t.join();
  // 8 writers with 60 readings each: every write must succeed in spite of the contention, as the
  // test itself does not retry.
  EXPECT_EQ(stored.load(), 480);
  expectAggregatesMatchReadings("after concurrent writers");
  // 8 writers with 30 even values of k make 240, and the outside writer adds 20.
  EXPECT_EQ(Direct().scalar("SELECT SUM(readings) FROM kiv.nodeagg WHERE Nodename = 'shared'"),
            "260");
}

TEST_F(SeriesDb, ResetWhileReadingsArriveLeavesExactAggregates) {
  Direct().exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
      "SELECT seq, CONCAT('ESP', seq MOD 7), seq MOD 100, 1, 2 FROM seq_1_to_20000");
  pool();  // made before the threads share it
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The results are ignored on purpose: which writes land before or after a reset is a matter of
    // timing, and what counts is that the aggregates agree with the readings that remain.
    for (int k = 0; k < 2000 && !done; ++k)
      SQLWrite(pool(), readingOf(50000 + k, "ESP" + std::to_string(k % 3), "1.5", "2", "3"),
               isbusy);
  });
  for (int i = 0; i < 5; ++i) {
    // The pause lets new readings arrive between resets, so each reset meets a writer at work.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(clearReadings(pool()));
  }
  done = true;
  // The writer must have ended before the comparison, and before the last reset below can be
  // expected to leave an empty table.
  writer.join();
  expectAggregatesMatchReadings("after resets under writes");
  SQLClear(pool(), isbusy);
  EXPECT_EQ(Direct().scalar("SELECT count(*) FROM kiv.nodedata"), "0");
  EXPECT_EQ(GetstatusLeft(pool(), isbusy, "h", "1", "2").find("ESP"), std::string::npos);
}

TEST_F(SeriesDb, RebuildingAndClearingTakeArchivedReadingsIn) {
  constexpr std::int64_t day0 = 1766016000000;  // a UTC midnight
  testing_support::loadReadings("A", 0, day0, 25920);
  testing_support::loadReadings("B", 100000, day0, 2880, 60000);
  Direct db;
  // This reading is too new to be archived, so B has both blocks and a row, and the rebuild has to
  // add the two together.
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) VALUES "
      "(CAST(REPLACE(unix_timestamp(NOW(3)), '.', '') AS SIGNED), 'B', 1, 2, 3)");
  ASSERT_EQ(testing_support::archiveOldReadings(pool()), 25920 + 2880);
  // Summing per node makes the comparison independent of how many nodeagg rows a node's amounts
  // are spread over, which a rebuild may change.
  const std::string totals =
      "SELECT Nodename, SUM(readings), SUM(sumAirPressure), SUM(sumLumen), SUM(sumHumidity), "
      "SUM(wide) FROM kiv.nodeagg GROUP BY Nodename ORDER BY Nodename";
  const Rows before = db.rows(totals);
  ASSERT_EQ(before.size(), 2u);
  // All of A's readings are in blocks by now, yet its aggregates still count them.
  ASSERT_EQ(before[0][1], "25920");
  // Aggregates lost (an outside client emptied them): the rebuild counts
  // the blocks as their rows.
  db.exec("DELETE FROM kiv.nodeagg");
  ASSERT_TRUE(rebuildAggregates(pool()));
  EXPECT_EQ(db.rows(totals), before);
  expectAggregatesMatchReadings("rebuilt");

  // Clearing must empty the blocks as well as the rows, hence the count over the view of both.
  ASSERT_TRUE(clearReadings(pool()));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.allreadings"), "0");
  // SUM over no rows is NULL, so IFNULL accepts an emptied table as well as rows that are left
  // with zeros.
  EXPECT_EQ(db.scalar("SELECT IFNULL(SUM(readings), 0) FROM kiv.nodeagg"), "0");
  const std::string report = GetstatusLeft(pool(), isbusy, "h", "1", "2");
  EXPECT_EQ(report.find("A:"), std::string::npos) << report;
  EXPECT_EQ(report.find("B:"), std::string::npos) << report;
}

TEST_F(SeriesDb, KilledDatabaseLeavesAggregatesExact) {
  pool();  // made before the threads share it
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Writes fail while the database is down, and their results are ignored. The loop just keeps
    // trying, so that some are under way at the kill and others follow the restart.
    for (int k = 0; k < 5000 && !done; ++k)
      SQLWrite(pool(), readingOf(k, "ESP" + std::to_string(k % 5), "1.25", "-2", "3"), isbusy);
  });
  // Time for some readings to be committed before the kill.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  testing_support::stopDatabase(/*hard=*/true);
  testing_support::startDatabase();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  writer.join();
  // With no readings both sides of the comparison would be empty and would agree without proving
  // anything.
  ASSERT_NE(Direct().scalar("SELECT count(*) FROM kiv.nodedata"), "0");
  expectAggregatesMatchReadings("after a SIGKILL of the database under writes");
}

// The cases are steps on the same table: each one starts from what the steps before it left, so
// their order matters.
struct DeleteCase {
  const char* name;
  // Exclusive: only readings with a time below it are deleted.
  std::int64_t cutoff;
  // The cap holds for all nodes together, not for each node.
  std::size_t maxRows;
  std::int64_t deleted;  // what the call returns
};

TEST_F(SeriesDb, DeleteReadingsBeforeHonoursCutoffAndCap) {
  // Node A: times 10..19, node B: times 15..24.
  Direct db;
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
      "SELECT 9 + seq, 'A', seq / 4, 1, 2 FROM seq_1_to_10");
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
      "SELECT 14 + seq, 'B', -seq, 1, 2 FROM seq_1_to_10");
  // Times 11..17 of A and 15..17 of B make ten readings before 18. The cap takes three of them and
  // seven are left for the next step. The last step finds 18 and 19 of A and 18..24 of B, nine in
  // all.
  const std::vector<DeleteCase> steps = {
      {"nothing is older than the first reading", 10, 100, 0},
      {"no rows asked for", 100, 0, 0},
      {"the reading at the cutoff stays", 11, 100, 1},
      {"the cap stops part-way", 18, 3, 3},
      {"the rest before 18", 18, 100, 4 + 3},
      {"nothing left before 18", 18, 100, 0},
      {"everything", 1000, 1000, 2 + 7},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(deleteReadingsBefore(pool(), step.cutoff, step.maxRows), step.deleted) << step.name;
    // Checked after every step, since a delete that stops at its cap must leave the sums as exact
    // as a complete one.
    expectAggregatesMatchReadings(step.name);
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata"), "0");
  CaptureStdout();
  // Nothing listens on a free port, so a pool made anew with it cannot reach a database. The call
  // must then return -1, which a caller can tell from 0 for nothing to delete.
  port_ = std::to_string(testing_support::freePort());
  pool_.reset();
  EXPECT_EQ(deleteReadingsBefore(pool(), 1000, 10), -1);
  // Drops the pool that points at the dead port.
  pool_.reset();
  GetCapturedStdout();
}

// With times 1..10 and a cap of 4, the readings 1 to 4 must go, leaving 5 as the oldest. Deleting
// any others would leave a gap in the node's history.
TEST_F(SeriesDb, DeleteReadingsBeforeTakesEachNodesOldestFirst) {
  Direct db;
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
      "SELECT seq, 'A', seq, 1, 2 FROM seq_1_to_10");
  ASSERT_EQ(deleteReadingsBefore(pool(), 100, 4), 4);
  EXPECT_EQ(db.scalar("SELECT MIN(receiveTime) FROM kiv.nodedata"), "5");
}

TEST_F(SeriesDb, SchemaFillsAnOldDatabaseOnceAndKeepsItsReadings) {
  // The variable must be set: a std::string cannot be built from the null pointer that getenv
  // returns otherwise.
  const std::string source = std::getenv("KIV_SOURCE_DIR");
  const std::string apply = source + "/scripts/db sql '" + testing_support::database().dir +
                            "' < '" + source + "/sql/schema.sql'";
  Direct db;
  // A database as it was before the aggregates.
  db.exec("DROP TRIGGER kiv.nodedata_agg_insert");
  // With both triggers gone as well as the tables, the inserts below are summed nowhere, as in a
  // database that never had aggregates.
  db.exec("DROP TRIGGER kiv.nodedata_agg_delete");
  db.exec("DROP TABLE kiv.nodeagg");
  db.exec("DROP TABLE kiv.seriesstate");
  // The readings are spread over N0 to N12. The comparison with 7 is 1 for a single row, so just
  // one reading has a humidity of 1e300 and the filling has to handle a value too large for the
  // sums.
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
      "SELECT seq, CONCAT('N', seq MOD 13), seq / 100, -seq, 1e300 * (seq = 7) FROM "
      "seq_1_to_3000");
  ASSERT_EQ(std::system(apply.c_str()), 0);
  expectAggregatesMatchReadings("after the schema on an old database");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata"), "3000");
  // Applying it again counts nothing twice, and the triggers work.
  ASSERT_EQ(std::system(apply.c_str()), 0);
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
      "VALUES (1, 'N1', 1, 2, 3)");
  expectAggregatesMatchReadings("after the schema again");
  // 3,000 old readings and the new one. Counting the old ones twice would give 6,001, and a
  // missing insert trigger 3,000.
  EXPECT_EQ(db.scalar("SELECT SUM(readings) FROM kiv.nodeagg"), "3001");
  EXPECT_EQ(GetstatusLeft(pool(), isbusy, "h", "1", "2"), sevenStatementReport("h", "1", "2"));
}

// ---- Chart points through the database ---------------------------------

TEST_F(SeriesDb, ExactlyTheCapIsEveryReadingAndOneMoreIsReduced) {
  Direct db;
  // Times 10 to 410. The values go up to 16 and start again at 0, so the lows (seq 17 and 34) and
  // the highs (seq 16 and 33) lie away from both ends.
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
      "SELECT seq * 10, 'P', seq MOD 17, 1, 2 FROM seq_1_to_41");
  SeriesRequest request;
  request.DATAname = "airPressure";
  request.Nodename = "P";
  request.points = 41;
  std::vector<SeriesPoint> points;
  ASSERT_TRUE(SQLGetSeries(pool(), request, points));
  ASSERT_EQ(points.size(), 41u);
  for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ(points[i].time, 10 * (1 + i));
  // One reading more than the cap: the answer must now be reduced, and may not exceed 40 points.
  request.points = 40;
  ASSERT_TRUE(SQLGetSeries(pool(), request, points));
  EXPECT_LE(points.size(), 40u);
  EXPECT_EQ(points.front().time, 10);
  EXPECT_EQ(points.back().time, 410);
  // The first value is 1 and the last is 7, so 0 and 16 are in the answer only if the reduction
  // keeps the extremes within the range.
  double low = 1e9, high = -1e9;
  for (const auto& p : points) {
    low = std::min(low, p.value);
    high = std::max(high, p.value);
  }
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 16);
}

TEST_F(SeriesDb, RangesThatHoldNothingOneReadingOrEqualTimes) {
  Direct db;
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) VALUES "
      "(100, 'R', 1, 1, 1), (200, 'R', 2, 2, 2), (200, 'R', 3, 3, 3), (300, 'R', 4, 4, 4)");
  struct Case {
    std::int64_t from, to;
    std::vector<std::int64_t> times;
  };
  // Both ends of a range are inclusive: 100..100 finds the reading at 100, while 101..199 finds
  // none. The two readings at 200 must both come back.
  const std::vector<Case> cases = {
      {101, 199, {}}, {100, 100, {100}}, {200, 200, {200, 200}}, {150, 1000, {200, 200, 300}},
      {-5, 99, {}},
  };
  for (const auto& c : cases) {
    SeriesRequest request;
    request.DATAname = "lumen";
    request.Nodename = "R";
    request.from = c.from;
    request.to = c.to;
    // As many points as the table has readings, so no range is reduced and the expected times are
    // exact.
    request.points = 4;
    std::vector<SeriesPoint> points;
    ASSERT_TRUE(SQLGetSeries(pool(), request, points));
    EXPECT_EQ(timesOf(points), c.times) << c.from << ".." << c.to;
  }
}

// ---- The routes -----------------------------------------------------------

class SeriesRoutes : public testing::Test {
 protected:
  // One server serves all tests of the suite; SetUp gives each test fresh tables under it.
  static void SetUpTestSuite() { server_ = std::make_unique<testing_support::RunningServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    testing_support::clearTables();
    // One reading a second from 1766000001000 to 1766003000000. 7919 and 1000 share no factor, so
    // lumen takes each value from 0 to 999 once before it repeats; its first value is 919.
    Direct().exec(
        "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
        "SELECT 1766000000000 + seq * 1000, 'ESP0', 1000 + seq MOD 37, (seq * 7919) MOD 1000, "
        "40 + seq MOD 13 - 0.5 FROM seq_1_to_3000");
  }
  // A new client for each call, so requests do not depend on a connection left over from an
  // earlier one.
  httplib::Client client() const { return httplib::Client("127.0.0.1", server_->port); }
  static std::unique_ptr<testing_support::RunningServer> server_;
};

std::unique_ptr<testing_support::RunningServer> SeriesRoutes::server_;

// The arrays of the chart page, as "times|values".
std::string chartArrays(const std::string& page) {
  // The page's first "data: [" is taken as the times and its second as the values. A search that
  // starts from npos finds nothing, so a missing marker carries through to the check below.
  const std::string open = "data: [";
  const auto x = page.find(open);
  const auto xEnd = page.find(']', x);
  const auto y = page.find(open, xEnd);
  const auto yEnd = page.find(']', y);
  if (x == std::string::npos || y == std::string::npos) return "no arrays";
  auto trim = [](std::string s) {
    // An array that holds only newlines becomes empty: find_first_not_of then returns npos and
    // erase removes everything. A node without readings therefore gives "|".
    s.erase(0, s.find_first_not_of("\n"));
    return s;
  };
  return trim(page.substr(x + open.size(), xEnd - x - open.size())) + "|" +
         page.substr(y + open.size(), yEnd - y - open.size());
}

// Gives the same "times|values" form as chartArrays, so the two can be compared directly. The
// reply must match the expected frame exactly; anything else gives a text that chartArrays does
// not return, and the comparison fails with the start of the reply shown.
std::string jsonArrays(const std::string& json) {
  const std::string a = "{\"receiveTime\":[", b = "],\"values\":[";
  const auto mid = json.find(b);
  // The last two characters are read only once the middle marker has been found, so the reply is
  // long enough for size() - 2.
  if (json.rfind(a, 0) != 0 || mid == std::string::npos || json.substr(json.size() - 2) != "]}")
    return "bad json: " + json.substr(0, 80);
  return json.substr(a.size(), mid - a.size()) + "|" +
         json.substr(mid + b.size(), json.size() - 2 - mid - b.size());
}

TEST_F(SeriesRoutes, GetSeriesGivesTheSamePointsAsTheChart) {
  // The whole series, a cap, a range, a range with a cap that must reduce it (1,901 readings to
  // 100 points), and a node without readings.
  const std::vector<std::string> queries = {
      "DATAname=lumen&Nodename=ESP0",
      "DATAname=lumen&Nodename=ESP0&points=400",
      "DATAname=humidity&Nodename=ESP0&from=1766000100000&to=1766000200000",
      "DATAname=airPressure&Nodename=ESP0&from=1766000100000&to=1766002000000&points=100",
      "DATAname=lumen&Nodename=nobody",
  };
  for (const auto& q : queries) {
    auto graph = client().Get(("/GetGraph?" + q).c_str());
    auto series = client().Get(("/GetSeries?" + q).c_str());
    ASSERT_TRUE(graph && series) << q;
    EXPECT_EQ(series->status, 200) << q;
    EXPECT_EQ(series->get_header_value("Content-Type"), "application/json") << q;
    EXPECT_EQ(jsonArrays(series->body), chartArrays(graph->body)) << q;
  }
  // Without parameters the whole (short) series; a range of 101 readings.
  auto all = client().Get("/GetSeries?DATAname=lumen&Nodename=ESP0");
  // n readings have n - 1 commas in each array, and one more stands between the arrays: 3,000
  // readings give 2 * 2999 + 1.
  EXPECT_EQ(std::count(all->body.begin(), all->body.end(), ','), 2 * 2999 + 1);
  auto range =
      client().Get("/GetSeries?DATAname=lumen&Nodename=ESP0&from=1766000100000&to=1766000200000");
  EXPECT_EQ(range->body.rfind("{\"receiveTime\":[1766000100000,", 0), 0u) << range->body;
  // Both ends count: seq 100 to 200 are 101 readings, hence 100 commas in each array.
  EXPECT_EQ(std::count(range->body.begin(), range->body.end(), ','), 2 * 100 + 1);
  auto capped = client().Get("/GetSeries?DATAname=lumen&Nodename=ESP0&points=400");
  EXPECT_LE(std::count(capped->body.begin(), capped->body.end(), ','), 2 * 399 + 1);
  EXPECT_EQ(capped->body.rfind("{\"receiveTime\":[1766000001000,", 0), 0u);
  // 919 is the lumen of the first reading, 7919 MOD 1000, so the reduced series starts with that
  // reading's time and its own value.
  EXPECT_NE(capped->body.find("\"values\":[919,"), std::string::npos);
  auto none = client().Get("/GetSeries?DATAname=lumen&Nodename=nobody");
  EXPECT_EQ(none->body, "{\"receiveTime\":[],\"values\":[]}");
}

TEST_F(SeriesRoutes, BadParametersGet400WithAReason) {
  struct Bad {
    std::string query;
    std::string reason;  // the start of the reply
  };
  // An empty value is refused and not taken as absent, and so is a number beyond 64 bits. 3 and
  // 100001 lie just outside the limits for points; the good values further down include the limits
  // themselves.
  const std::vector<Bad> bad = {
      {"from=abc", "from must be a whole number"},
      {"from=1.5", "from must be a whole number"},
      {"to=", "to must be a whole number"},
      {"to=+5", "to must be a whole number"},
      {"to=99999999999999999999", "to must be a whole number"},
      {"from=10&to=9", "from must not be after to"},
      {"points=3", "points must be a whole number from 4 to 100000"},
      {"points=100001", "points must be a whole number from 4 to 100000"},
      {"points=-8", "points must be a whole number from 4 to 100000"},
      {"points=8x", "points must be a whole number from 4 to 100000"},
  };
  for (const auto& b : bad) {
    // Both routes must refuse the same queries with the same reasons.
    for (const std::string route : {"/GetGraph", "/GetSeries"}) {
      auto res = client().Get((route + "?DATAname=lumen&Nodename=ESP0&" + b.query).c_str());
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 400) << route << " " << b.query;
      // rfind with position 0 can match only at the start, so this checks what the reply begins
      // with and leaves its ending open.
      EXPECT_EQ(res->body.rfind(b.reason, 0), 0u) << route << " " << b.query << ": " << res->body;
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
    }
  }
  // GetSeries refuses what GetGraph answers with "paramsError".
  for (const std::string q : {"Nodename=ESP0", "DATAname=lumen", "DATAname=id&Nodename=ESP0"}) {
    // The queries lack the quantity, lack the node, or name a column of the table that is not a
    // chart quantity.
    auto res = client().Get(("/GetSeries?" + q).c_str());
    EXPECT_EQ(res->status, 400) << q;
    EXPECT_FALSE(res->body.empty());
    EXPECT_EQ(client().Get(("/GetGraph?" + q).c_str())->body, "paramsError") << q;
  }
  // Edge values that are good.
  for (const std::string q : {"points=4", "points=100000", "from=-9223372036854775808",
                              "to=9223372036854775807", "from=5&to=5"}) {
    // The smallest and largest 64-bit numbers and a range of a single millisecond must be
    // accepted; a range without readings is still a 200.
    auto res = client().Get(("/GetSeries?DATAname=lumen&Nodename=ESP0&" + q).c_str());
    EXPECT_EQ(res->status, 200) << q << ": " << res->body;
  }
}

}  // namespace
