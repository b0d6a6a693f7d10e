#include "firstchart.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "growth.h"
#include "load.h"
#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;

void say(const std::string& line) { progress("firstchart: " + line); }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string ms(double value) { return fixed(value, value < 10 ? 2 : 1); }

// Appends `count` readings of `node`, one every `stepMs`, the newest two
// minutes ago (so that the keeper, which stays half a minute behind, can
// summarise all of them), in slices so that no transaction grows large.
void loadNode(DirectConnection& db, const std::string& node, std::uint64_t count,
              std::int64_t stepMs) {
  constexpr std::uint64_t kSlice = 500000;
  const long long first = wallMs() - 120000 - static_cast<long long>(count) * stepMs;
  for (std::uint64_t from = 1; from <= count; from += kSlice) {
    const std::uint64_t to = std::min(count, from + kSlice - 1);
    // Values with fractions (eighths), so that the texts are not all whole.
    db.exec(
        "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
        "SELECT " +
        std::to_string(first) + " + seq * " + std::to_string(stepMs) + ", '" + node +
        "', 990 + seq % 47, 100 + (seq * 7) % 800 + (seq % 9973 = 0) * 5000 + (seq % 8) / 8, "
        "20 + (seq * 3) % 61 FROM kiv.seq_" +
        std::to_string(from) + "_to_" + std::to_string(to));
  }
}

// Waits until the keeper's levels hold every node's readings and nothing is
// marked as changed; the seconds it took, or -1 after `limit`.
double waitForLevels(DirectConnection& db, double limit) {
  const auto started = Clock::now();
  const std::string behind =
      "SELECT COUNT(*) FROM (SELECT Nodename FROM kiv.nodeagg GROUP BY Nodename "
      "HAVING SUM(readings) > 0 AND (COUNT(levelsUpTo) < COUNT(*) OR MIN(changedFrom) IS NOT NULL "
      "OR MIN(levelsUpTo) <= (SELECT MAX(receiveTime) FROM kiv.nodedata))) AS behind";
  while (secondsSince(started) < limit) {
    if (db.scalar(behind) == "0") return secondsSince(started);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return -1;
}

struct Figures {
  std::vector<std::uint32_t> micros;
  std::uint64_t failures = 0;
  void add(Clock::time_point start) {
    micros.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
  }
  std::vector<std::string> row(const std::string& what, double baselineP50) {
    std::sort(micros.begin(), micros.end());
    const double p50 = percentileMs(micros, 0.5);
    return {what,
            std::to_string(micros.size()) +
                (failures > 0 ? " (" + std::to_string(failures) + " failed)" : ""),
            ms(p50),
            ms(percentileMs(micros, 0.95)),
            ms(micros.empty() ? 0 : micros.back() / 1000.0),
            baselineP50 > 0 ? ratio(p50, baselineP50) : "1.00"};
  }
  double p95() {
    std::sort(micros.begin(), micros.end());
    return percentileMs(micros, 0.95);
  }
};

}  // namespace

BenchSection firstChartBench(const FirstChartSetup& setup, DirectConnection& db) {
  BenchSection section;
  const std::uint64_t big = setup.quick ? 1000000 : 10000000;
  const std::uint64_t others = 10, each = big / 100;
  const std::string node = "BIG";
  emptyReadings(db);
  say("loading " + std::to_string(big) + " readings of " + node + " and " +
      std::to_string(others * each) + " of " + std::to_string(others) + " other nodes");
  const auto loading = Clock::now();
  // One every 100 ms: 10 million span 11.6 days; the others span the same.
  loadNode(db, node, big, 100);
  for (std::uint64_t i = 0; i < others; ++i) loadNode(db, "OTHER" + std::to_string(i), each, 10000);
  const double loadSeconds = secondsSince(loading);

  const std::int64_t first = std::stoll(
      db.scalar("SELECT MIN(receiveTime) FROM kiv.nodedata WHERE Nodename = '" + node + "'"));
  const std::int64_t last = std::stoll(
      db.scalar("SELECT MAX(receiveTime) FROM kiv.nodedata WHERE Nodename = '" + node + "'"));
  const std::int64_t width = setup.gridWidth(first, last);
  const std::string levelWhere =
      " FROM kiv.chartlevel WHERE Nodename = '" + node + "' AND width = " + std::to_string(width);
  const std::string countSql = "SELECT COUNT(*)" + levelWhere;
  const std::string textSql =
      "SELECT bucket, readings, firstTime, firstId, firstLumen, lastTime, lastId, lastLumen, "
      "lowLumen, lowLumenTime, lowLumenId, highLumen, highLumenTime, highLumenId" +
      levelWhere + " ORDER BY bucket";

  const int asks = setup.quick ? 10 : 20;
  const double limit = setup.quick ? 60 : 180;  // seconds per binary's asks at most
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> bodies;
  double keeperSeconds = -1;
  double firstP95 = 0, repeatP95 = 0;
  std::string levelRows;
  long long stamp = 0;  // a distinct `from` for every first ask
  for (std::size_t b = 0; b < setup.binaries.size(); ++b) {
    const std::string& binary = setup.binaries[b];
    const std::string name = binary.substr(binary.find_last_of('/') + 1) +
                             (b == 0 ? " (measured)" : " (compared " + std::to_string(b) + ")");
    say("chart asks to " + binary);
    auto server = setup.startServer(binary);
    if (b == 0) {
      say("waiting for the keeper");
      keeperSeconds = waitForLevels(db, setup.quick ? 300 : 1200);
      levelRows = db.scalar(countSql);
      db.exec("ANALYZE TABLE kiv.chartlevel");
    }
    httplib::Client client("127.0.0.1", setup.serverPort);
    client.set_read_timeout(120, 0);
    auto ask = [&](const std::string& target, Figures& into) {
      const auto start = Clock::now();
      const auto res = client.Get(target.c_str());
      if (!res || res->status != 200) {
        ++into.failures;
        return std::string();
      }
      into.add(start);
      return res->body;
    };
    const std::string base = "/GetSeries?Nodename=" + node + "&DATAname=lumen";
    Figures warm;
    bodies.push_back(ask(base + "&from=0", warm));
    Figures asked, again, counted, texted;
    const auto started = Clock::now();
    // In turns, so that each sees the same machine: a first ask (a range
    // the cache has not seen: the whole range, from a distinct time before
    // it), the count, the old text fetch.
    for (int i = 0; i < asks && secondsSince(started) < limit; ++i) {
      ask(base + "&from=" + std::to_string(++stamp), asked);
      auto start = Clock::now();
      db.scalar(countSql);
      counted.add(start);
      start = Clock::now();
      if (db.drain(textSql) < 0) throw std::runtime_error("level rows not read");
      texted.add(start);
    }
    for (int i = 0; i < asks && secondsSince(started) < 2 * limit; ++i)
      ask(base + "&from=0", again);
    std::sort(counted.micros.begin(), counted.micros.end());
    const double countP50 = percentileMs(counted.micros, 0.5);
    rows.push_back(asked.row("first ask, " + name, countP50));
    rows.push_back(again.row("repeated ask, " + name, countP50));
    rows.push_back(counted.row("COUNT(*) of those level rows, direct", countP50));
    rows.push_back(texted.row("those level rows fetched as text, direct", countP50));
    if (b == 0) {
      firstP95 = asked.failures > 0 ? 1e9 : asked.p95();
      repeatP95 = again.failures > 0 ? 1e9 : again.p95();
    }
  }
  bool same = !bodies.empty() && !bodies[0].empty();
  for (const std::string& body : bodies) same = same && body == bodies[0];

  const std::string title = "First chart: the whole range of a node of " +
                            std::to_string(big / 1000000) + " M readings in a database of " +
                            std::to_string((big + others * each) / 100000 / 10.0).substr(0, 4) +
                            " M";
  section.title = title;
  section.markdown =
      "Loaded in " + fixed(loadSeconds, 0) + " s (sequence engine, triggers on); the keeper had " +
      "summarised everything " + fixed(keeperSeconds, 0) + " s after the server's start. The " +
      "chart reads " + levelRows + " level rows of width " + std::to_string(width / 1000) +
      " s. Each first ask is a range the cache has not seen; asks and the direct statements " +
      "take turns on one connection each.\n\n" +
      markdownTable({"what", "asks", "p50 ms", "p95 ms", "max ms", "p50 / COUNT(*) p50"}, rows) +
      "\nReplies of every binary to the same range identical: " + (same ? "yes" : "NO") + " (" +
      std::to_string(bodies.empty() ? 0 : bodies[0].size()) + " bytes).\n";
  section.verdicts.push_back({"first chart of a 10 M node in 11 M readings p95 <= 300 ms",
                              ms(firstP95) + " ms", firstP95 > 0 && firstP95 <= 300});
  section.verdicts.push_back(
      {"repeated chart p95 <= 20 ms", ms(repeatP95) + " ms", repeatP95 > 0 && repeatP95 <= 20});
  if (setup.binaries.size() > 1)
    section.verdicts.push_back({"every binary's chart identical", same ? "yes" : "no", same});
  return section;
}
