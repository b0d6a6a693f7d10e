#include "healthbench.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "growth.h"
#include "serverproc.h"
#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNodes = 1000;

// Empties every table the model reads and registers ESP0 .. ESP999, then
// stores `total` readings spread evenly over them, one a second per node
// and ending now, through the triggers as any writer does.
void load(const DbAccount& account, std::uint64_t total) {
  DirectConnection db(account);
  emptyReadings(db);
  db.exec("DELETE FROM kiv.nodestatus");
  db.exec(
      "INSERT INTO kiv.nodestatus (Nodename, createTime) SELECT CONCAT('ESP', seq), "
      "1700000000000 + seq FROM kiv.seq_0_to_" +
      std::to_string(kNodes - 1));
  const std::uint64_t perNode = total / kNodes;
  const std::int64_t first = wallMs() - static_cast<std::int64_t>(perNode) * 1000;
  constexpr std::uint64_t kSlice = 500000;
  for (std::uint64_t from = 0; from < total; from += kSlice) {
    const std::uint64_t to = std::min(total, from + kSlice);
    progress("health: " + std::to_string(from) + " of " + std::to_string(total) + " readings");
    db.exec(
        "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) SELECT " +
        std::to_string(first) + " + (seq DIV " + std::to_string(kNodes) + ") * 1000 + seq % 97" +
        ", CONCAT('ESP', seq % " + std::to_string(kNodes) +
        "), 990 + seq % 47, 100 + (seq * 7) % 800, 20 + (seq * 3) % 61 FROM kiv.seq_" +
        std::to_string(from) + "_to_" + std::to_string(to - 1));
  }
  db.exec("ANALYZE TABLE kiv.nodedata, kiv.nodeagg, kiv.nodestatus");
}

// One GET on a keep-alive client; its time in microseconds, its body size
// in `bytes`.
std::uint32_t timedGet(httplib::Client& client, const std::string& path, std::size_t& bytes) {
  const auto start = Clock::now();
  const auto res = client.Get(path);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  if (!res || res->status != 200) throw std::runtime_error("GET " + path + " failed");
  bytes = res->body.size();
  return static_cast<std::uint32_t>(micros);
}

std::string ms(double value) { return fixed(value, 1); }

}  // namespace

BenchSection healthBench(const DataioBenchSetup& s) {
  BenchSection section;
  section.title = "Node health (/GetHealth)";
  const std::uint64_t total = s.quick ? 1000000 : 10000000;
  const int turns = s.quick ? 40 : 200;
  const auto loadStart = Clock::now();
  load(s.bench, total);
  const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();

  std::vector<std::vector<std::string>> rows;
  std::vector<std::uint32_t> cold, warm, status, plain;
  std::size_t healthBytes = 0, statusBytes = 0, plainBytes = 0;
  {
    ServerUnderTest server(s.serverBinary, s.config, s.serverPort);
    httplib::Client client("127.0.0.1", s.serverPort);
    client.set_read_timeout(30, 0);
    client.set_keep_alive(true);
    progress("health: a new server's first reads, each learning some nodes' intervals");
    // A new server knows no interval: each read learns a share of the nodes
    // until all are known.
    for (int i = 0; i < 12; ++i) cold.push_back(timedGet(client, "/GetHealth", healthBytes));
    progress("health: /GetHealth, /GetstatusLeft and /GetBindKey in turns");
    for (int i = 0; i < turns; ++i) {
      warm.push_back(timedGet(client, "/GetHealth", healthBytes));
      status.push_back(timedGet(client, "/GetstatusLeft", statusBytes));
      plain.push_back(timedGet(client, "/GetBindKey", plainBytes));
    }
  }
  const LatencySummary c = summarize(cold);
  const LatencySummary w = summarize(warm);
  const LatencySummary st = summarize(status);
  const LatencySummary pl = summarize(plain);
  const auto row = [&](const std::string& what, const LatencySummary& l, std::size_t bytes) {
    rows.push_back({what, std::to_string(l.count), ms(l.p50Ms), ms(l.p99Ms), ms(l.maxMs),
                    ratio(l.p50Ms, st.p50Ms), std::to_string(bytes)});
  };
  row("/GetHealth, a new server's first 12 reads (learning)", c, healthBytes);
  row("/GetHealth, learned", w, healthBytes);
  row("/GetstatusLeft (baseline)", st, statusBytes);
  row("/GetBindKey (HTTP alone)", pl, plainBytes);
  std::string table = "1,000 registered nodes, " + std::to_string(total) +
                      " readings (one a second per node, ending now; loaded in " +
                      fixed(loadSeconds, 0) +
                      " s); one keep-alive client; the chart levels' keeper of the new server "
                      "summarising the readings meanwhile.\n\n";
  const std::vector<std::string> header = {"request", "requests",         "p50 ms", "p99 ms",
                                           "max ms",  "p50 / status p50", "bytes"};
  table += "|";
  for (const auto& h : header) table += " " + h + " |";
  table += "\n|";
  for (std::size_t i = 0; i < header.size(); ++i) table += "---|";
  table += "\n";
  for (const auto& r : rows) {
    table += "|";
    for (const auto& cell : r) table += " " + cell + " |";
    table += "\n";
  }
  section.markdown = table;
  const double worst = std::max(c.maxMs, w.p99Ms);
  section.verdicts.push_back({"/GetHealth at 1,000 nodes and " + std::to_string(total) +
                                  " readings within 50 ms (p99 learned, max while learning)",
                              ms(w.p99Ms) + " ms p99, " + ms(c.maxMs) + " ms max learning",
                              worst <= 50});
  // Empty again, aggregates and summaries too, for the phases after this one.
  DirectConnection db(s.bench);
  emptyReadings(db);
  db.exec("DELETE FROM kiv.nodestatus");
  return section;
}
