#include "growth.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "load.h"
#include "stats.h"

namespace {

void growthProgress(const std::string& line) { progress("growth: " + line); }

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Two decimals below 10 and one from there on: 3.14159 reads 3.14 and 12.345 reads 12.3.
std::string ms(double value) { return fixed(value, value < 10 ? 2 : 1); }

// Shortens exact multiples only, so that a label is never rounded: 10000 gives "10 k" while 1500
// stays "1500". The million test has to come first, since 1000000 is also a multiple of 1000 and
// would otherwise read "1000 k".
std::string count(std::uint64_t n) {
  if (n >= 1000000 && n % 1000000 == 0) return std::to_string(n / 1000000) + " M";
  if (n >= 1000 && n % 1000 == 0) return std::to_string(n / 1000) + " k";
  return std::to_string(n);
}

// One GET through the server: its time in ms and its body size.
struct Fetch {
  LatencySummary latency;
  double bytes = 0;
  // Requests that did not end in a complete 200 reply: other statuses, failures and time-outs
  // together.
  std::uint64_t non200 = 0;
};

// A single keep-alive client sends the same GET again and again, so the requests run one after
// another and do not queue behind each other. It stops after `repeats` requests or `seconds`,
// whichever comes first; a request already under way at that moment is still waited for, up to the
// time-out.
Fetch fetch(int port, const std::string& target, int repeats, double seconds) {
  LoadPlan plan;
  plan.port = port;
  plan.clients = 1;
  plan.keepAlive = true;
  plan.maxRequests = static_cast<std::uint64_t>(repeats);
  plan.maxSeconds = seconds;
  plan.timeoutMs = 120000;
  plan.request = [port, target](std::uint64_t, bool keep) {
    return getRequest(port, target, keep);
  };
  LoadResult result = runLoad(plan);
  Fetch f;
  f.latency = summarize(result.latencyMicros);
  // The mean over all completed replies, whatever their status. Without a completed reply it is 0
  // rather than a division by zero.
  f.bytes = result.completed > 0
                ? static_cast<double>(result.bodyBytes) / static_cast<double>(result.completed)
                : 0;
  f.non200 = result.non200() + result.failures + result.timeouts;
  return f;
}

// Appends `count` readings of `node`, one per 100 ms ending now, in slices
// so that no transaction grows large.
void loadNode(DirectConnection& db, const std::string& node, std::uint64_t count) {
  constexpr std::uint64_t kSlice = 500000;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Row seq gets the time first + seq * 100, so the last row falls on now. With 10000 readings the
  // first row lies 999.9 s in the past.
  const long long first = now - static_cast<long long>(count) * 100;
  for (std::uint64_t from = 1; from <= count; from += kSlice) {
    // Both ends of a slice are included, so the next one starts at to + 1. A million readings give
    // 1 to 500000 and 500001 to 1000000; 10000 readings give the single slice 1 to 10000.
    const std::uint64_t to = std::min(count, from + kSlice - 1);
    // The values follow from seq alone, so apart from the times each run loads the same readings.
    // Every 9973rd row gets a lumen spike of 5000 on top: row 9973 has 100 + 69811 % 800 + 5000 =
    // 5311.
    db.exec(
        "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
        "SELECT " +
        std::to_string(first) + " + seq * 100, '" + node +
        "', 990 + seq % 47, 100 + (seq * 7) % 800 + (seq % 9973 = 0) * 5000, "
        "20 + (seq * 3) % 61 FROM kiv.seq_" +
        std::to_string(from) + "_to_" + std::to_string(to));
  }
}

// Waits until the server's chart levels hold every node's readings but the
// newest (its background pass stays half a minute behind) and nothing is
// marked as changed. Returns the seconds it took, or -1 after `limit`.
double waitForLevels(DirectConnection& db, double limit) {
  const auto started = std::chrono::steady_clock::now();
  const std::string behind =
      "SELECT COUNT(*) FROM (SELECT Nodename FROM kiv.nodeagg GROUP BY Nodename "
      "HAVING SUM(readings) > 0 AND (COUNT(levelsUpTo) < COUNT(*) OR MIN(changedFrom) IS NOT NULL "
      "OR MIN(levelsUpTo) < CAST(REPLACE(unix_timestamp(NOW(3)), '.', '') AS SIGNED) - 90000)) "
      "AS behind";
  while (secondsSince(started) < limit) {
    if (db.scalar(behind) == "0") return secondsSince(started);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  growthProgress("the chart levels were not done in " + fixed(limit, 0) + " s");
  return -1;
}

// Runs the paint script on `url`; false when it failed.
bool paint(const std::string& script, const std::string& url, double& ms, double& heapMiB) {
  const std::string command = "node '" + script + "' '" + url + "' 1280 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return false;
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
  const int status = ::pclose(out);
  if (status != 0 || std::sscanf(text.c_str(), "{\"ms\":%lf,\"heapMiB\":%lf", &ms, &heapMiB) != 2) {
    growthProgress("paint failed: " + text);
    return false;
  }
  return true;
}

// Runs `node script args` and returns its standard output's lines; false
// when it failed.
bool runNode(const std::string& script, const std::string& args, std::vector<std::string>& lines) {
  const std::string command = "node '" + script + "' " + args + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return false;
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
  const int status = ::pclose(out);
  lines.clear();
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (status != 0) growthProgress(script + " failed: " + text);
  return status == 0;
}

std::string kib(double bytes) { return fixed(bytes / 1024, 1); }

// The dashboard view of `node` (whole series, then zoom steps to the middle
// tenth each) and the chart libraries side by side; appends their tables
// and verdicts. `chartPageBytes` is the chart page's own size (without
// ECharts), measured beside it.
void dashboardFigures(const GrowthSetup& setup, const std::string& node, std::uint64_t n,
                      double chartPageBytes, GrowthResult& result) {
  std::vector<std::string> lines;
  growthProgress("the dashboard view of " + node + " in Chromium");
  const std::string url = "'http://127.0.0.1:" + std::to_string(setup.serverPort) +
                          "/dashboard?s=lumen:" + node + "&range=all'";
  if (runNode(setup.dashboardScript, url + " 5", lines)) {
    double bytes = 0, firstMs = 0, points = 0;
    std::vector<std::vector<std::string>> rows;
    bool stepsMet = true;
    double worstRequest = 0, worstStep = 0;
    for (const std::string& line : lines) {
      double span = 0, pts = 0, request = 0, draw = 0, step = 0;
      if (std::sscanf(line.c_str(), "first %lf %lf %lf", &bytes, &firstMs, &points) == 3) {
        rows.push_back(
            {"first paint, whole series", "-", fixed(points, 0), "-", "-", fixed(firstMs, 0)});
      } else if (std::sscanf(line.c_str(), "step %lf %lf %lf %lf %lf", &span, &pts, &request, &draw,
                             &step) == 5) {
        rows.push_back({"zoom step " + std::to_string(rows.size()), ms(span / 1000) + " s",
                        fixed(pts, 0), ms(request), ms(draw), ms(step)});
        worstRequest = std::max(worstRequest, request);
        worstStep = std::max(worstStep, step);
        if (request < 0 || request > 300 || step > 500) stepsMet = false;
      }
    }
    result.sections.push_back(
        {"Dashboard view: lumen of a node of " + count(n) +
             " readings at 1280x800, whole series then five zoom steps to the middle tenth",
         markdownTable({"step", "range shown", "points drawn", "/GetSeries request ms (loopback)",
                        "setData ms", "zoom to drawn ms"},
                       rows)});
    result.verdicts.push_back({"dashboard first paint of a " + count(n) + " node <= 1 s",
                               fixed(firstMs, 0) + " ms", firstMs > 0 && firstMs <= 1000});
    result.verdicts.push_back(
        {"dashboard zoom step <= 300 ms request and <= 500 ms to drawn",
         "worst " + ms(worstRequest) + " ms request, " + ms(worstStep) + " ms drawn",
         stepsMet && rows.size() > 1});
    result.sections.push_back(
        {"Dashboard view: bytes of the page (HTML, script, stylesheet and uPlot, uncompressed)",
         markdownTable({"view", "KiB"},
                       {{"dashboard view (/dashboard)", kib(bytes)},
                        {"chart page (/GetGraph of the same node) with ECharts 4.3.0",
                         kib(chartPageBytes + 751806)}})});
  }
  growthProgress("the chart libraries side by side in Chromium");
  if (runNode(setup.libraryScript, "8192 5", lines)) {
    std::vector<std::vector<std::string>> rows;
    double baseFirst = 0, baseZoom = 0;
    std::vector<std::vector<double>> figures;
    std::vector<std::string> names;
    for (const std::string& line : lines) {
      double bytes = 0, gzip = 0, first = 0, zoom = 0;
      int used = 0;
      if (std::sscanf(line.c_str(), "library %lf %lf %lf %lf %n", &bytes, &gzip, &first, &zoom,
                      &used) == 4) {
        names.push_back(line.substr(static_cast<std::size_t>(used)));
        figures.push_back({bytes, gzip, first, zoom});
        if (names.back().find("4.3.0") != std::string::npos) {
          baseFirst = first;
          baseZoom = zoom;
        }
      }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto& f = figures[i];
      rows.push_back({names[i], kib(f[0]), kib(f[1]), ms(f[2]), ms(f[3]),
                      baseFirst > 0 ? ratio(baseFirst, f[2]) : "-",
                      baseZoom > 0 ? ratio(baseZoom, f[3]) : "-"});
    }
    result.sections.push_back(
        {"Chart libraries: a time-axis line of 8,192 points (the point cap) in Chromium, median of "
         "5",
         markdownTable({"library", "minified KiB", "gzip KiB", "first paint ms", "zoom repaint ms",
                        "ECharts 4.3.0 / it (paint)", "ECharts 4.3.0 / it (repaint)"},
                       rows)});
  }
}

}  // namespace

void emptyReadings(DirectConnection& db) {
  db.exec("TRUNCATE TABLE kiv.nodedata");
  // The aggregates and chart levels may not exist when the schema is an
  // older one.
  mysql_query(db.handle(), "DELETE FROM kiv.nodeagg");
  mysql_query(db.handle(), "DELETE FROM kiv.chartlevel");
  mysql_query(db.handle(), "DELETE FROM kiv.nodeblocks");
}

GrowthResult growthPhase(const GrowthSetup& setup, DirectConnection& db) {
  GrowthResult result;
  const std::vector<std::uint64_t> sizes =
      setup.quick ? std::vector<std::uint64_t>{10000, 1000000}
                  : std::vector<std::uint64_t>{10000, 1000000, 10000000};

  // The left report over 100 nodes.
  emptyReadings(db);
  db.exec("DELETE FROM kiv.nodestatus");
  db.exec(
      "INSERT INTO kiv.nodestatus (Nodename, createTime) SELECT CONCAT('ESP', seq), "
      "1700000000000 + seq FROM kiv.seq_0_to_99");
  std::vector<std::vector<std::string>> rows;
  {
    auto server = setup.startServer();
    double first = 0;
    for (const std::uint64_t total : sizes) {
      growthProgress("loading " + count(total) + " readings over 100 nodes");
      const auto started = std::chrono::steady_clock::now();
      growReadings(db, 100, total);
      const double loadSeconds = secondsSince(started);
      db.exec("ANALYZE TABLE kiv.nodedata");
      // The server's background pass over the new readings first, so that
      // the report is measured on a quiet database.
      const double levelSeconds = waitForLevels(db, 1800);
      fetch(setup.serverPort, "/GetstatusLeft", 2, 60);
      const Fetch report = fetch(setup.serverPort, "/GetstatusLeft", 20, 10);
      // The seven statements of the report as it was: at 10 M readings one
      // run takes seconds, so few.
      const int repeats = total >= 10000000 ? 2 : 5;
      DirectRun seven = directStatusLeft(setup.bench, static_cast<std::uint64_t>(repeats), 120);
      const LatencySummary old = summarize(seven.latencyMicros);
      if (first == 0) first = report.latency.p50Ms;
      rows.push_back({count(total), fixed(loadSeconds, 0), fixed(levelSeconds, 1),
                      ms(report.latency.p50Ms), ms(report.latency.maxMs), fixed(report.bytes, 0),
                      ms(old.p50Ms), ratio(old.p50Ms, report.latency.p50Ms),
                      "x" + fixed(report.latency.p50Ms / first, 2)});
      if (total == sizes.back()) {
        result.verdicts.push_back({"left report at " + count(total) + " readings <= 50 ms",
                                   ms(report.latency.p50Ms) + " ms (p50)",
                                   report.latency.p50Ms <= 50 && report.non200 == 0});
        result.verdicts.push_back({"left report at " + count(total) + " <= 3x its time at 10 k",
                                   "x" + fixed(report.latency.p50Ms / first, 2),
                                   report.latency.p50Ms <= 3 * first});
      }
    }
  }
  result.sections.push_back(
      {"Growth: GET /GetstatusLeft, 100 nodes, beside the seven statements over all readings",
       markdownTable({"readings", "load s (triggers on)", "chart levels done after s",
                      "server p50 ms", "server max ms", "bytes", "seven statements p50 ms",
                      "seven statements / server", "server p50 / at 10 k"},
                     rows)});

  // The chart of one node.
  emptyReadings(db);
  rows.clear();
  std::vector<std::vector<std::string>> paints;
  for (const std::uint64_t n : sizes) {
    const std::string node = "CHART" + std::to_string(n);
    growthProgress("loading " + count(n) + " readings of " + node);
    loadNode(db, node, n);
    db.exec("ANALYZE TABLE kiv.nodedata");
    // A server of its own per size, so that its peak RSS is this chart's.
    auto server = setup.startServer();
    const double levelSeconds = waitForLevels(db, 1800);
    const std::string target = "/GetGraph?DATAname=lumen&Nodename=" + node;
    fetch(setup.serverPort, target, 1, 120);
    const Fetch chart = fetch(setup.serverPort, target, n >= 10000000 ? 5 : 20, 60);
    const long peakKib = server->statusField("VmHWM");
    std::uint64_t allRows = 0;
    // What the server did before: every reading of the node, fetched whole.
    DirectRun whole = directChart(setup.bench, node, "lumen", n >= 10000000 ? 2 : 5, 120, allRows);
    const LatencySummary old = summarize(whole.latencyMicros);
    rows.push_back({count(n), fixed(levelSeconds, 1), ms(chart.latency.p50Ms),
                    ms(chart.latency.maxMs), fixed(chart.bytes, 0),
                    fixed(static_cast<double>(peakKib) / 1024, 1), ms(old.p50Ms),
                    std::to_string(allRows), ratio(old.p50Ms, chart.latency.p50Ms)});
    if (n == sizes.back()) {
      result.verdicts.push_back({"chart of a " + count(n) + " node <= 300 ms server time",
                                 ms(chart.latency.p50Ms) + " ms (p50)",
                                 chart.latency.p50Ms <= 300 && chart.non200 == 0});
      result.verdicts.push_back({"server peak RSS < 64 MiB answering a " + count(n) + " chart",
                                 fixed(static_cast<double>(peakKib) / 1024, 1) + " MiB",
                                 peakKib < 64 * 1024});
    }
    double paintMs = 0, heap = 0;
    if (!setup.paintScript.empty()) {
      growthProgress("painting the chart of " + node + " in Chromium");
      const std::string url = "http://127.0.0.1:" + std::to_string(setup.serverPort) + target;
      if (paint(setup.paintScript, url, paintMs, heap)) {
        paints.push_back({count(n), fixed(chart.bytes, 0), fixed(paintMs, 0), fixed(heap, 1)});
        if (n == sizes.back()) {
          result.verdicts.push_back({"chart of a " + count(n) + " node painted <= 2 s",
                                     fixed(paintMs, 0) + " ms", paintMs <= 2000});
          result.verdicts.push_back(
              {"JS heap of that chart <= 64 MiB", fixed(heap, 1) + " MiB", heap <= 64});
        }
      } else {
        paints.push_back({count(n), fixed(chart.bytes, 0), "failed", "-"});
      }
    }
    if (n == sizes.back() && !setup.dashboardScript.empty())
      dashboardFigures(setup, node, n, chart.bytes, result);
  }
  result.sections.push_back(
      {"Growth: GET /GetGraph of one node, beside fetching all its readings",
       markdownTable({"readings of the node", "chart levels done after s", "server p50 ms",
                      "server max ms", "bytes per reply", "server peak RSS MiB",
                      "all readings fetched p50 ms", "rows fetched", "all readings / server"},
                     rows)});
  if (!paints.empty()) {
    result.sections.push_back(
        {"Growth: that chart in headless Chromium at 1280 px (load to first finished paint)",
         markdownTable(
             {"readings of the node", "bytes of the page", "load and paint ms", "JS heap MiB"},
             paints)});
  }
  emptyReadings(db);
  return result;
}
