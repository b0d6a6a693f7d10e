/*
 * Measures what alert rules cost a running server and how soon its webhooks arrive. An HTTP
 * receiver in this process timestamps events, and its handler sorts them by rule name into two
 * lock-guarded stores, one keyed by probe value and one listing silent nodes. The hook's row is
 * written before the server starts; then turns with and without rules alternate, each running
 * single posts and then batches, while a probe thread crosses a threshold if rules are on. A last
 * pass lets nodes fall silent. Once the receiver is joined, totals indexed by whether rules were
 * on become the table and verdicts.
 */
#include "alerts.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "load.h"
#include "serverproc.h"
#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;

// The body depends on n alone, and k runs on from batch to batch. For n=3 the first line has
// k=300: node ESP12, airPressure 1008, lumen 600, humidity 66.
std::string batchOf100(int port, std::uint64_t n, bool keepAlive) {
  std::string body;
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t k = n * 100 + static_cast<unsigned>(i);
    body += "Nodename=ESP" + std::to_string(k % 16) +
            "&airPressure=" + std::to_string(990 + k % 47) +
            "&lumen=" + std::to_string(100 + (k * 7) % 800) +
            "&humidity=" + std::to_string(20 + (k * 3) % 61) + "\n";
  }
  // Content-Length needs the finished body, so that is built first. HTTP/1.1 keeps a connection
  // open by default, so only the closing case needs a Connection header.
  return "POST /postBatch HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         (keepAlive ? "" : "Connection: close\r\n") +
         "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// 100 rules: 97 thresholds on node patterns that match the load's nodes and
// never fire, 2 silent rules with an hour's window, and the one that the
// latency probe crosses.
void setRules(DirectConnection& db, bool on) {
  db.exec("DELETE FROM kiv.alertrules");
  if (!on) return;
  static const char* const kQuantities[3] = {"airPressure", "lumen", "humidity"};
  std::string values;
  for (int i = 0; i < 97; ++i) {
    // i=0, 4, 8 and so on match every node, while i=17 gives ESP1*, which takes in ESP1 and ESP10
    // to ESP15. The batch load's largest value is 1036, far below the limit of 1000000.
    const std::string pattern = i % 4 == 0 ? "*" : "ESP" + std::to_string(i % 16) + "*";
    values += "('r" + std::to_string(i) + "','node=" + pattern + " quantity=" + kQuantities[i % 3] +
              " above=1000000 for=" + std::to_string(i % 5) + "s clear=999999',0,0),";
  }
  // The pieces up to here end in a comma and the last one does not, so a further rule belongs
  // before the probe's. 97 + 2 + 1 makes the 100 that the title and verdicts name.
  values += "('quiet1','node=ESP1* silent=1h',0,0),('quiet2','node=* silent=1h',0,0),";
  values += "('probe','node=PROBE quantity=lumen above=10 clear=5',0,0)";
  db.exec("INSERT INTO kiv.alertrules (name, definition, provisioned, changedAt) VALUES " + values);
}

// The silence probe: nodes that post once and stop, under one rule with a
// short window.
constexpr const char* kSilentRule = "quiet-bench";
constexpr int kSilentNodes = 16;
// Has to be a whole number of seconds: the rule's text is made from kSilentWindowMs / 1000, here
// silent=3s, while the wait after each round uses the milliseconds.
constexpr std::int64_t kSilentWindowMs = 3000;

LoadPlan planOf(int port, int clients, double seconds, int threads) {
  LoadPlan p;
  p.port = port;
  p.clients = clients;
  p.keepAlive = true;
  p.maxRequests = 50000000;
  p.maxSeconds = seconds;
  p.timeoutMs = 10000;
  p.threads = threads;
  return p;
}

// Arrival times of events at the receiver, by the value they carry.
struct Arrivals {
  // The receiver's worker threads insert while the bench thread looks values up, so both sides
  // take this lock.
  std::mutex lock;
  std::map<std::string, Clock::time_point> byValue;
};

// The silence events at the receiver: per node, the event's time (the end of
// the node's silent window, ms since the epoch) and the arrival (the same
// clock, in microseconds).
struct Silences {
  std::mutex lock;
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> fired;
};

// The text of the string field `key` of a flat JSON object, or "".
std::string stringOf(const std::string& json, const std::string& key) {
  // The marker takes in the opening quote, so a number under the same key is not found and gives
  // "". It expects no space after the colon, and escapes come back as they stand.
  const std::string marker = "\"" + key + "\":\"";
  const std::size_t at = json.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t from = at + marker.size();
  return json.substr(from, json.find('"', from) - from);
}

// Gives -1 when the key is absent, which the caller drops with time <= 0. The conversion stops at
// the first character that is no digit, so the rest of the object may follow.
std::int64_t integerOf(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\":";
  const std::size_t at = json.find(marker);
  return at == std::string::npos ? -1 : std::stoll(json.substr(at + marker.size()));
}

// The event's time is counted from the epoch by another process, so the silence delay needs the
// system clock; steady_clock has no such common origin.
std::int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns the number as raw text, because Arrivals is keyed by text. In {"value":11.1002,"a":1} it
// skips the 8 characters of the marker and stops at the comma: 11.1002.
std::string valueOf(const std::string& json) {
  const std::size_t at = json.find("\"value\":");
  if (at == std::string::npos) return "";
  const std::size_t from = at + 8;
  return json.substr(from, json.find_first_of(",}", from) - from);
}

}  // namespace

BenchSection alertsBench(const DataioBenchSetup& s) {
  BenchSection section;
  section.title = "Alerts: ingest with 100 rules, and notification latency";
  // Many short turns, alternating: on a shared machine the rate of one turn
  // varies more than the rules could move it.
  const int rounds = s.quick ? 4 : 8;
  const double slice = 1.5;

  Arrivals arrivals;
  Silences silences;
  httplib::Server receiver;
  receiver.Post("/hook",
                [&arrivals, &silences](const httplib::Request& req, httplib::Response& res) {
                  // Both clocks are read before parsing and locking, so a wait for the lock does
                  // not add to the measured delay.
                  const auto at = Clock::now();
                  const std::int64_t wallAt = wallMicros();
                  if (stringOf(req.body, "rule") == kSilentRule) {
                    // Only the firing event marks the end of a silent window; the other states of
                    // this rule are dropped, or they would count as further notifications.
                    if (stringOf(req.body, "state") == "firing") {
                      const std::lock_guard<std::mutex> hold(silences.lock);
                      silences.fired.emplace_back(stringOf(req.body, "node"),
                                                  integerOf(req.body, "time"), wallAt);
                    }
                  } else {
                    const std::lock_guard<std::mutex> hold(arrivals.lock);
                    // emplace keeps the first arrival, so a repeated delivery of the same value
                    // cannot lengthen the delay.
                    arrivals.byValue.emplace(valueOf(req.body), at);
                  }
                  res.status = 200;
                });
  // Binding comes first because the system picks the port, which then goes into the hook's URL.
  // listen_after_bind blocks until stop(), hence a thread of its own.
  const int receiverPort = receiver.bind_to_any_port("127.0.0.1");
  std::thread receiving([&receiver] { receiver.listen_after_bind(); });

  DirectConnection db(s.bench);
  for (const char* t : {"alertrules", "alerthooks", "alertstates", "alertevents", "alertoutbox"})
    db.exec(std::string("DELETE FROM kiv.") + t);
  db.exec("INSERT INTO kiv.alerthooks (url, provisioned) VALUES ('http://127.0.0.1:" +
          std::to_string(receiverPort) + "/hook', 0)");

  std::vector<std::vector<std::string>> rows;
  // Index 0 holds the turns without rules and 1 those with, as the bool on serves as the index.
  // Readings, seconds and CPU are summed over the rounds and divided once at the end.
  double single[2] = {0, 0}, batch[2] = {0, 0};
  double singleSeconds[2] = {0, 0}, batchSeconds[2] = {0, 0};
  double singleCpu[2] = {0, 0}, batchCpu[2] = {0, 0};
  std::vector<std::uint32_t> notifyMicros;
  std::size_t probes = 0, probesLost = 0;
  std::size_t silentRefused = 0;
  {
    ServerUnderTest server(s.serverBinary, s.config, s.serverPort);
    const int port = s.serverPort;
    for (int round = 0; round < rounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        // Alternate which goes first, so that a drift of the machine or the
        // table's growth weighs on both alike.
        const bool on = (turn == 0) == (round % 2 == 1);
        setRules(db, on);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // reloaded within 1 s
        db.exec("TRUNCATE TABLE kiv.nodedata");
        progress(std::string("/postData at 64 clients, ") + (on ? "100 rules" : "no rules"));
        LoadPlan p = planOf(port, 64, slice, s.loadThreads);
        p.request = [port](std::uint64_t n, bool keep) { return readingRequest(port, n, keep); };
        // Without rules this starts false, and as k=0 is even the probe loop ends before its first
        // post. With rules, clearing it after an upward crossing still lets the odd k run that
        // brings the value back down.
        std::atomic<bool> probing{on};
        std::vector<std::pair<std::string, Clock::time_point>> replies;
        std::thread probe([&, port] {
          httplib::Client c("127.0.0.1", port);
          c.set_read_timeout(10, 0);
          // An even number of probes, so that each turn ends resolved.
          for (int k = 0; probing.load() || k % 2 == 1; ++k) {
            // Crossing up and back down: every probe reading is one event,
            // told apart by its value.
            const std::string value =
                std::to_string(k % 2 == 0 ? 11 : 4) + "." + std::to_string(1000 + probes + k);
            const auto res = c.Post(
                "/postData", "Nodename=PROBE&airPressure=1000&lumen=" + value + "&humidity=40",
                "application/x-www-form-urlencoded");
            // The clock is read once the reply is in hand. A post that fails or is refused is not
            // recorded, so it counts neither as a probe nor as a lost one.
            if (res && res->status == 200) replies.emplace_back(value, Clock::now());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        });
        const double cpuBefore = cpuSeconds(server.pid());
        const LoadResult r = runLoad(p);
        singleCpu[on] += cpuSeconds(server.pid()) - cpuBefore;
        probing = false;
        probe.join();
        progress("  " + fixed(static_cast<double>(r.count(200)) / r.seconds, 0) + " readings/s");
        single[on] += static_cast<double>(r.count(200));
        singleSeconds[on] += r.seconds;
        if (on) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2000));
          const std::lock_guard<std::mutex> hold(arrivals.lock);
          for (const auto& [value, replied] : replies) {
            // The server prints the value as its shortest decimal form.
            std::string shortest = value;
            while (shortest.back() == '0') shortest.pop_back();
            // 11.1010 is looked up as 11.101. The digits after the point begin with a nonzero one,
            // so the trimming stops before the point.
            const auto found = arrivals.byValue.find(shortest);
            // Raised before the lookup so that lost probes count too. It also moves on the next
            // turn's values, which start at 1000 + probes: after 16 probes the first is 11.1016.
            ++probes;
            if (found == arrivals.byValue.end()) {
              ++probesLost;
              continue;
            }
            const auto micros =
                std::chrono::duration_cast<std::chrono::microseconds>(found->second - replied)
                    .count();
            // The webhook can arrive before the probe thread has read its reply; a negative
            // difference would become a huge unsigned number, so it counts as 0.
            notifyMicros.push_back(static_cast<std::uint32_t>(std::max<long long>(0, micros)));
          }
        }
        db.exec("TRUNCATE TABLE kiv.nodedata");
        progress(std::string("/postBatch of 100 at 8 clients, ") + (on ? "100 rules" : "no rules"));
        LoadPlan b = planOf(port, 8, slice, s.loadThreads);
        b.request = [port](std::uint64_t n, bool keep) { return batchOf100(port, n, keep); };
        const double batchCpuBefore = cpuSeconds(server.pid());
        const LoadResult br = runLoad(b);
        batchCpu[on] += cpuSeconds(server.pid()) - batchCpuBefore;
        progress("  " + fixed(static_cast<double>(br.count(200)) * 100 / br.seconds, 0) +
                 " readings/s");
        batch[on] += static_cast<double>(br.count(200)) * 100;
        batchSeconds[on] += br.seconds;
      }
    }

    // Silence: kSilentNodes nodes post one reading each, 1/kSilentNodes of
    // a second apart (so that their windows end at every phase of the
    // server's once-a-second pass), and stop; the measure is the time from
    // each window's end (the event's `time`) to the receiver's POST. A
    // reading to every node then resolves them for the next round.
    db.exec("DELETE FROM kiv.alertrules");
    db.exec(std::string("INSERT INTO kiv.alertrules (name, definition, provisioned, changedAt) "
                        "VALUES ('") +
            kSilentRule + "','node=SILENT* silent=" + std::to_string(kSilentWindowMs / 1000) +
            "s',0,0)");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // reloaded within 1 s
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    const int silentRounds = s.quick ? 2 : 4;
    for (int round = 1; round <= silentRounds; ++round) {
      progress("silence, round " + std::to_string(round) + " of " + std::to_string(silentRounds));
      for (int n = 0; n < kSilentNodes; ++n) {
        const auto res = c.Post(
            "/postData",
            "Nodename=SILENT" + std::to_string(n) + "&airPressure=1000&lumen=300&humidity=40",
            "application/x-www-form-urlencoded");
        if (!res || res->status != 200) ++silentRefused;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kSilentNodes));
      }
      // Every window passes, and the 2 s allowed, and a little more.
      std::this_thread::sleep_for(std::chrono::milliseconds(kSilentWindowMs + 3000));
    }
  }
  // stop() makes listen_after_bind return; without it the join would wait for ever.
  receiver.stop();
  receiving.join();
  setRules(db, false);

  const double singleRate[2] = {single[0] / std::max(singleSeconds[0], 1e-9),
                                single[1] / std::max(singleSeconds[1], 1e-9)};
  const double batchRate[2] = {batch[0] / std::max(batchSeconds[0], 1e-9),
                               batch[1] / std::max(batchSeconds[1], 1e-9)};
  // CPU seconds per 1000 readings, which the rows multiply by 1000 again to show ms: 2 s for
  // 100000 readings give 0.02, shown as 20.0. With no readings the result is 0.
  const auto perThousand = [](double cpu, double readings) {
    return readings > 0 ? cpu * 1000 / readings : 0;
  };
  rows.push_back({"/postData, 64 clients", fixed(singleRate[0], 0), fixed(singleRate[1], 0),
                  ratio(singleRate[1], singleRate[0]),
                  fixed(perThousand(singleCpu[0], single[0]) * 1000, 1),
                  fixed(perThousand(singleCpu[1], single[1]) * 1000, 1)});
  rows.push_back({"/postBatch of 100, 8 clients", fixed(batchRate[0], 0), fixed(batchRate[1], 0),
                  ratio(batchRate[1], batchRate[0]),
                  fixed(perThousand(batchCpu[0], batch[0]) * 1000, 1),
                  fixed(perThousand(batchCpu[1], batch[1]) * 1000, 1)});
  const LatencySummary latency = summarize(notifyMicros);
  // Each node fires once per round.
  std::vector<std::uint32_t> silentMicros;
  std::size_t silentFired = 0;
  // Repeats the round count of the loop above, whose variable is out of scope here, as does the
  // text below; the three have to change together. 16 nodes give 32 events in a quick run, 64 in a
  // full one.
  const std::size_t silentExpected =
      static_cast<std::size_t>(kSilentNodes) * static_cast<std::size_t>(s.quick ? 2 : 4);
  {
    const std::lock_guard<std::mutex> hold(silences.lock);
    for (const auto& [node, time, arrived] : silences.fired) {
      if (node.rfind("SILENT", 0) != 0 || time <= 0) continue;
      ++silentFired;
      // time is in ms and arrived in µs: 5000 and 5850000 give 850000 µs, or 850 ms.
      silentMicros.push_back(
          static_cast<std::uint32_t>(std::max<std::int64_t>(0, arrived - time * 1000)));
    }
  }
  const LatencySummary silence = summarize(silentMicros);
  section.markdown =
      markdownTable({"load", "readings/s, no rules", "readings/s, 100 rules", "with/without",
                     "server CPU ms per 1000 readings, no rules", "same, 100 rules"},
                    rows) +
      "\n" + std::to_string(rounds) + " turns of " + fixed(slice, 1) +
      " s each way, alternating; the server's CPU time per reading is steadier than its rate "
      "on a shared machine.\n" +
      "\nThreshold crossing to webhook receiver, from the reply 200 (one probe reading every "
      "100 ms while 64 clients post): " +
      std::to_string(latency.count) + " events, p50 " + fixed(latency.p50Ms, 1) + " ms, p99 " +
      fixed(latency.p99Ms, 1) + " ms, " + std::to_string(probesLost) + " not received.\n" +
      "\nSilence to webhook receiver, from the end of the node's silent window (" +
      std::to_string(kSilentWindowMs / 1000) + " s; " + std::to_string(kSilentNodes) +
      " nodes that each post once and stop, " + std::to_string(s.quick ? 2 : 4) +
      " rounds, no other load): " + std::to_string(silence.count) + " events of " +
      std::to_string(silentExpected) + ", p50 " + fixed(silence.p50Ms, 1) + " ms, p99 " +
      fixed(silence.p99Ms, 1) + " ms, max " + fixed(silence.maxMs, 1) + " ms (target: 2000 ms)" +
      (silentRefused ? ", " + std::to_string(silentRefused) + " readings refused" : "") + ".\n";
  const double qs = singleRate[0] > 0 ? singleRate[1] / singleRate[0] : 0;
  const double qb = batchRate[0] > 0 ? batchRate[1] / batchRate[0] : 0;
  section.verdicts.push_back(
      {"/postData at 64 clients with 100 rules >= 0.95x without", fixed(qs, 3), qs >= 0.95});
  section.verdicts.push_back(
      {"/postBatch with 100 rules >= 0.95x without", fixed(qb, 3), qb >= 0.95});
  // A percentile of the received events says nothing of the missing ones, so the verdict also asks
  // for none lost and at least one received.
  section.verdicts.push_back({"threshold crossing at the receiver p99 <= 1000 ms after the reply",
                              fixed(latency.p99Ms, 1) + " ms",
                              latency.p99Ms <= 1000 && probesLost == 0 && latency.count > 0});
  // Judged by the slowest event, not a percentile. The count has to match exactly, so a surplus
  // event fails it as well as a missing one.
  section.verdicts.push_back(
      {"a silent node notified within its silent window plus 2 s (max)",
       fixed(silence.maxMs, 1) + " ms, " + std::to_string(silentFired) + " of " +
           std::to_string(silentExpected) + " events",
       silence.maxMs <= 2000 && silentFired == silentExpected && silentRefused == 0});
  return section;
}
