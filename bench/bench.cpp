// kiv-bench: measures kiv-server against the database's own limit, side by
// side in one run, and prints the tables in Markdown.
//
// The database must be running with the schema loaded and two accounts: one
// for the server and one for the benchmark (which also needs PROCESS, to
// count the server's connections). scripts/bench sets all this up; see
// docs/PERFORMANCE.md for how to read the output. Every load loop is bounded
// by a request count and a time.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alerts.h"
#include "archivebench.h"
#include "charts/series.h"
#include "cluster.h"
#include "dataio.h"
#include "direct.h"
#include "firstchart.h"
#include "groupcommit.h"
#include "growth.h"
#include "healthbench.h"
#include "hostile.h"
#include "load.h"
#include "peers.h"
#include "serverproc.h"
#include "stats.h"
#include "yoursql.h"

namespace {

// Filled once by parse and then passed around as const. It is a plain value, so a phase that needs
// a second server copies it and changes the port or the binary; commitTargets and the peers setup
// in main both do this. A zero port or an empty name counts as not given.
struct Options {
  std::string serverBinary;
  int serverPort = 0;
  DbAccount server;  // the account in the server's config.txt
  DbAccount bench;   // the benchmark's own account
  bool quick = false;
  // Threads of the direct INSERT baseline at most: as many as the server
  // lets into the database at once.
  int rawCap = 0;
  int loadThreads = 2;
  std::string out;
  // What runs when --phases is absent. Naming --phases replaces this list instead of adding to it,
  // so "--phases cluster" runs the cluster phase alone. The order here has no effect, since main
  // walks the phases in its own order.
  std::vector<std::string> phases = {"ingest", "commit", "idle",   "chart",
                                     "status", "growth", "hostile"};
  std::string paintScript;  // bench/chart_paint.js, for the growth phase
  // Further server binaries the commit phase measures beside serverBinary.
  std::vector<std::string> compared;
  // The cluster phase (not run unless named): scripts/cluster's folder, and
  // the file with the standalone database's process id.
  std::string clusterDir;
  std::string dbPidFile;
};

// How long and how many, for the full run and the quick one.
struct Budget {
  // Server and direct take turns in short slices, so that both see the same
  // machine: the disk and CPUs of a shared machine change from second to
  // second.
  int ingestRounds;
  // Measured time per side and client count is ingestRounds times this: 9 x 1.0 = 9 s in the full
  // run and 2 x 1.0 = 2 s in the quick one, warm-up not included.
  double sliceSeconds;   // per round and side
  double ingestSeconds;  // the runs without a turn-taking baseline
  double warmupSeconds;
  double chartSeconds;
  double statusSeconds;
  double idleSeconds;
  std::uint64_t statusRepeats;
};

// Both lists are filled by position, in the order the fields are declared. The quick one reads: 2
// rounds, 1.0 s slices, 2.0 s ingest, 0.5 s warm-up, 1.5 s chart, 4.0 s status, 1.5 s idle, 3
// status repeats. A new field in the middle of Budget shifts the values behind it without a
// compile error, so change both together.
Budget budgetFor(bool quick) {
  if (quick) return {2, 1.0, 2.0, 0.5, 1.5, 4.0, 1.5, 3};
  return {9, 1.0, 3.0, 1.0, 5.0, 20.0, 3.0, 10};
}

constexpr std::uint64_t kRequestCap = 5000000;  // far above what any run reaches in its time

// Collects rows as finished text and lays them out when markdown() is called, because a column's
// width is known only once its last row is in. The header fixes the number of columns: a shorter
// row is filled up with empty cells, and cells beyond the header are dropped.
class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  std::string markdown() const {
    // Three is the least width, so even a one-letter column gets a proper separator line.
    std::vector<std::size_t> widths(header_.size(), 3);
    auto widen = [&](const std::vector<std::string>& row) {
      for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
        widths[i] = std::max(widths[i], row[i].size());
    };
    // Header and rows must all be measured before the first line is written. The padding in line
    // is an unsigned subtraction, and a cell wider than its column would wrap it to a huge length.
    // Widths count bytes, so a non-ASCII cell lines up less well.
    widen(header_);
    for (const auto& row : rows_) widen(row);
    std::string text;
    auto line = [&](const std::vector<std::string>& row) {
      text += "|";
      for (std::size_t i = 0; i < widths.size(); ++i) {
        const std::string cell = i < row.size() ? row[i] : std::string();
        text += " " + cell + std::string(widths[i] - cell.size(), ' ') + " |";
      }
      text += "\n";
    };
    line(header_);
    text += "|";
    // Two more dashes than the column is wide, for the space on each side of a cell: a column of
    // width 3 takes 5 characters between its bars.
    for (const std::size_t w : widths) text += std::string(w + 2, '-') + "|";
    text += "\n";
    for (const auto& row : rows_) line(row);
    return text;
  }

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// One target, its measured value and whether it was met.
struct Verdict {
  std::string target;
  std::string measured;
  bool met;
};

// Gathers the output of all phases. A section goes to stdout at once and is also kept for --out,
// so a later phase that throws still leaves the earlier tables on the screen. Verdicts are held
// back until main prints them as one last table.
class Report {
 public:
  void section(const std::string& title, const std::string& body) {
    text_ += "### " + title + "\n\n" + body + "\n";
    std::cout << "\n### " << title << "\n\n" << body << std::flush;
  }
  // Records a target without acting on it. One that is not met appears as "NO" in the table and
  // does not change the exit code.
  void verdict(const std::string& target, const std::string& measured, bool met) {
    verdicts_.push_back({target, measured, met});
  }
  std::string verdictTable() const {
    Table table({"target", "measured", "met"});
    for (const Verdict& v : verdicts_) table.add({v.target, v.measured, v.met ? "yes" : "NO"});
    return table.markdown();
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<Verdict> verdicts_;
};

// The port comes from the options passed in, so a copy of Options with another serverPort gives
// the configuration of a second server on the same database.
std::string configText(const Options& o) {
  return "serverPort=" + std::to_string(o.serverPort) + "&SQLserverip=" + o.server.host +
         "&SQLserverPort=" + std::to_string(o.server.port) + "&username=" + o.server.user +
         "&password=" + o.server.password;
}

// The caller owns the server and keeps the pointer for as long as it measures. Phases share one
// port, so each must let go of its server before the next one starts.
std::unique_ptr<ServerUnderTest> startServer(const Options& o) {
  return std::make_unique<ServerUnderTest>(o.serverBinary, configText(o), o.serverPort);
}

// Tells the server's connections from the benchmark's by account name, so --server-user and
// --bench-user must differ for the count to mean the pool. It covers every server logged in with
// that account. If the reply is not a number, stoll throws and main ends the run.
long long serverConnections(DirectConnection& db, const Options& o) {
  return std::stoll(db.scalar("SELECT count(*) FROM information_schema.PROCESSLIST WHERE USER = '" +
                              o.server.user + "'"));
}

// InnoDB keeps no exact row count, so this reads through an index and takes longer as the table
// grows. Callers run it before and after a timed slice and not inside it.
long long readingRows(DirectConnection& db) {
  return std::stoll(db.scalar("SELECT count(*) FROM kiv.nodedata"));
}

// Sets everything but plan.request, which readingPlan and getPlan add. A plan taken straight from
// here has no request to send.
LoadPlan basePlan(const Options& o, int clients, bool keepAlive, std::uint64_t maxRequests,
                  double seconds, int timeoutMs) {
  LoadPlan plan;
  plan.port = o.serverPort;
  plan.clients = clients;
  plan.keepAlive = keepAlive;
  plan.maxRequests = maxRequests;
  plan.maxSeconds = seconds;
  plan.timeoutMs = timeoutMs;
  plan.threads = o.loadThreads;
  return plan;
}

LoadPlan readingPlan(const Options& o, int clients, bool keepAlive, double seconds) {
  LoadPlan plan = basePlan(o, clients, keepAlive, kRequestCap, seconds, 2000);
  const int port = o.serverPort;
  // The port is captured by value so that the plan does not depend on the Options it was built
  // from.
  plan.request = [port](std::uint64_t n, bool keep) { return readingRequest(port, n, keep); };
  return plan;
}

LoadPlan getPlan(const Options& o, const std::string& target, int clients, bool keepAlive,
                 std::uint64_t maxRequests, double seconds, int timeoutMs = 2000) {
  LoadPlan plan = basePlan(o, clients, keepAlive, maxRequests, seconds, timeoutMs);
  const int port = o.serverPort;
  // Ignores the request number, as every request of such a plan is the same. The target is copied
  // into the lambda because callers pass temporaries that are gone by the time the load runs.
  plan.request = [port, target](std::uint64_t, bool keep) {
    return getRequest(port, target, keep);
  };
  return plan;
}

// Two decimals below 10 and one from there on: 3.456 is printed with two decimals, 12.34 as 12.3.
std::string ms(double value) { return fixed(value, value < 10 ? 2 : 1); }

std::string mib(long kib) { return fixed(static_cast<double>(kib) / 1024.0, 1); }

// Waits until the server's count of open files has stayed the same for half
// a second (connections the clients closed have been let go), at most
// `seconds`.
void settle(const ServerUnderTest& server, double seconds) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  int last = server.openFiles();
  int steady = 0;
  while (std::chrono::steady_clock::now() < end && steady < 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int now = server.openFiles();
    // Counts equal samples in a row, and five of them 100 ms apart make the half second. Any
    // change starts over: 40, 40, 39 gives 1 and then 0. When the time runs out first the function
    // just returns, so callers go on with whatever count there is.
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
}

// One client count's results, filled by measureIngest and read by ingestPhase. The rest values are
// taken before any load; their counterparts (afterFds, poolConnections, peakRssKib) after it.
struct IngestRow {
  int clients = 0;
  LoadResult server;
  LatencySummary serverLatency;
  DirectRun raw;
  LatencySummary rawLatency;
  int rawThreads = 0;
  DirectRun rawUncapped;  // one thread per client, when that is more than rawThreads
  // Added up around the server's turns alone, so rows that the direct threads insert between them
  // stay out. That lets ingestPhase hold it against the number of 200 replies.
  long long rowsAdded = 0;
  long long poolConnections = 0;
  int poolTarget = 0;
  long restRssKib = 0;
  long peakRssKib = 0;
  long peakThreads = 0;
  int restFds = 0;
  int afterFds = 0;
  long long restPool = 0;
  // New connection per request, at the same concurrency (64 and 256 only).
  bool hasClose = false;
  LoadResult close;
  LatencySummary closeLatency;
  LoadResult favicon;
  LatencySummary faviconLatency;
};

// Samples the server's peak thread count while a load runs.
class ThreadSampler {
 public:
  explicit ThreadSampler(const ServerUnderTest& server)
      : server_(server), thread_([this] { sample(); }) {}
  // Setting the flag before joining is what ends the loop in sample(). The thread sleeps 50 ms
  // between samples, so leaving the sampler's scope can take about that long.
  ~ThreadSampler() {
    stop_ = true;
    thread_.join();
  }
  // The thread holds a pointer to this object, so a copy or a move would leave it sampling into
  // the wrong one.
  ThreadSampler(const ThreadSampler&) = delete;
  ThreadSampler& operator=(const ThreadSampler&) = delete;
  // May be read while the thread still samples, as peak_ is atomic; measureIngest does so just
  // before the sampler goes out of scope.
  long peak() const { return peak_; }

 private:
  void sample() {
    while (!stop_) {
      // Reading and then storing is enough without a compare-and-swap, because this thread is the
      // one writer of peak_. A burst of threads shorter than the 50 ms pause can go unseen.
      peak_ = std::max(peak_.load(), server_.statusField("Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Held by reference, so the server must outlive the sampler.
  const ServerUnderTest& server_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  // Keep this the last member. Members are initialised in the order they are declared and the
  // thread starts running at once, so stop_ and peak_ have to exist before it.
  std::thread thread_;
};

// Takes one client count from an empty table and a newly started server to its finished row. The
// order matters: resting values first, then a discarded warm-up, then the rounds in turns, then
// the runs without a partner, and last the values after the load.
IngestRow measureIngest(const Options& o, const Budget& b, DirectConnection& db, int clients) {
  IngestRow row;
  row.clients = clients;
  // With --raw-cap 16, 8 clients get 8 direct threads and 64 clients get 16.
  row.rawThreads = std::min(clients, o.rawCap);
  emptyReadings(db);
  auto server = startServer(o);
  // The start-up probe's connection is still being served for a moment.
  settle(*server, 2);
  // Has to come before the warm-up, since load grows the pool and the memory, and ingestPhase
  // compares the later values with these.
  row.restRssKib = server->statusField("VmRSS");
  row.restFds = server->openFiles();
  row.restPool = serverConnections(db, o);
  progress("ingest: " + std::to_string(clients) + " keep-alive clients, " +
           std::to_string(row.rawThreads) + " direct threads and /favicon.ico in turns");
  // The results of both warm-up runs are thrown away, so that first connections and cold caches do
  // not count in the rounds.
  runLoad(readingPlan(o, clients, true, b.warmupSeconds));
  directInserts(o.bench, row.rawThreads, kRequestCap, b.warmupSeconds);
  for (int round = 0; round < b.ingestRounds; ++round) {
    const long long before = readingRows(db);
    {
      // The inner block ends the sampler before the rows are counted and before the direct threads
      // take their turn, so the peak belongs to the server's own slice.
      ThreadSampler sampler(*server);
      row.server.add(runLoad(readingPlan(o, clients, true, b.sliceSeconds)));
      row.peakThreads = std::max(row.peakThreads, sampler.peak());
    }
    row.rowsAdded += readingRows(db) - before;
    row.raw.add(directInserts(o.bench, row.rawThreads, kRequestCap, b.sliceSeconds));
    row.favicon.add(
        runLoad(getPlan(o, "/favicon.ico", clients, true, kRequestCap, b.sliceSeconds)));
  }
  // Percentiles are worked out once over the latencies of all rounds, because the p99 of several
  // slices cannot be had by averaging their p99 values.
  row.serverLatency = summarize(row.server.latencyMicros);
  row.rawLatency = summarize(row.raw.latencyMicros);
  // Needed only where the cap held the direct side back. Otherwise rawUncapped stays untouched and
  // the table shows "-" in its column.
  if (clients > row.rawThreads) {
    row.rawUncapped = directInserts(o.bench, clients, kRequestCap, b.ingestSeconds);
  }
  row.faviconLatency = summarize(row.favicon.latencyMicros);
  if (clients >= 64) {
    progress("ingest: " + std::to_string(clients) + " clients, a new connection per request");
    row.hasClose = true;
    row.close = runLoad(readingPlan(o, clients, false, b.ingestSeconds));
    row.closeLatency = summarize(row.close.latencyMicros);
  }
  row.poolConnections = serverConnections(db, o);
  row.poolTarget = server->lastPoolTarget();
  // VmHWM is the kernel's own record of the highest resident size, so one read at the end is
  // enough, while the thread count had to be sampled. Each client count starts its own server
  // process, so the peak of one does not carry over to the next.
  row.peakRssKib = server->statusField("VmHWM");
  // The clients have closed their connections by now, but the server may still be letting go of
  // them. Counting descriptors without this wait would report them as left open.
  settle(*server, 8);
  row.afterFds = server->openFiles();
  return row;
}

std::string yesNo(bool b) { return b ? "yes" : "no"; }

// Measures all client counts first and then builds three tables from the same rows: throughput,
// tail latency, and resources. Most targets are judged next to the table row they belong to.
void ingestPhase(const Options& o, const Budget& b, DirectConnection& db, Report& report) {
  std::vector<IngestRow> rows;
  for (const int clients : {1, 8, 64, 256}) rows.push_back(measureIngest(o, b, db, clients));

  Table ingest({"clients", "server req/s", "p50 ms", "p99 ms", "non-200", "time-outs",
                "rows = 200s", "raw threads", "raw req/s", "raw p50 ms", "raw p99 ms", "server/raw",
                "HTTP only req/s", "ceiling", "raw req/s, a thread per client"});
  for (const IngestRow& r : rows) {
    // The ceiling column is the share of the raw rate left if a request costs one HTTP exchange
    // plus one insert, one after the other. With 30000 HTTP requests/s and 10000 inserts/s a
    // request takes 1/30000 + 1/10000 s, which makes 7500/s, or 0.75 of the raw rate. In the
    // formula that is 30000 / (30000 + 10000).
    ingest.add({std::to_string(r.clients), fixed(r.server.perSecond(), 0),
                ms(r.serverLatency.p50Ms), ms(r.serverLatency.p99Ms),
                std::to_string(r.server.non200() + r.server.failures),
                std::to_string(r.server.timeouts),
                yesNo(r.rowsAdded == static_cast<long long>(r.server.count(200))) + " (" +
                    std::to_string(r.rowsAdded) + ")",
                std::to_string(r.rawThreads), fixed(r.raw.perSecond(), 0), ms(r.rawLatency.p50Ms),
                ms(r.rawLatency.p99Ms), ratio(r.server.perSecond(), r.raw.perSecond()),
                fixed(r.favicon.perSecond(), 0),
                ratio(r.favicon.perSecond(), r.favicon.perSecond() + r.raw.perSecond()),
                r.rawUncapped.completed > 0 ? fixed(r.rawUncapped.perSecond(), 0) : "-"});
    if (r.clients <= 64) {
      // Zero when the direct side did nothing, so the target counts as not met. Dividing by zero
      // would give infinity, which would pass.
      const double q = r.raw.perSecond() > 0 ? r.server.perSecond() / r.raw.perSecond() : 0;
      report.verdict("ingest server/raw >= 0.85 at " + std::to_string(r.clients) + " clients",
                     fixed(q, 2), q >= 0.85);
    }
    const bool clean = r.server.non200() + r.server.failures + r.server.timeouts == 0;
    report.verdict("no non-200 at " + std::to_string(r.clients) + " clients",
                   std::to_string(r.server.non200() + r.server.failures + r.server.timeouts),
                   clean);
    // Must be equal, not just close: fewer rows than 200 replies means a reading was confirmed but
    // not stored, more rows means one was stored without a 200.
    report.verdict("rows stored = replies 200 at " + std::to_string(r.clients) + " clients",
                   std::to_string(r.rowsAdded) + " / " + std::to_string(r.server.count(200)),
                   r.rowsAdded == static_cast<long long>(r.server.count(200)));
  }
  report.section("Ingest: POST /postData against the direct INSERT", ingest.markdown());

  Table tail({"clients", "connections", "route", "req/s", "p50 ms", "p99 ms", "max ms", "p99/p50",
              "time-outs", "non-200"});
  for (const IngestRow& r : rows) {
    // Client counts without the run of one connection per request have nothing to compare, so this
    // table leaves them out.
    if (!r.hasClose) continue;
    auto add = [&](const std::string& mode, const std::string& route, const LoadResult& l,
                   const LatencySummary& s) {
      tail.add({std::to_string(r.clients), mode, route, fixed(l.perSecond(), 0), ms(s.p50Ms),
                ms(s.p99Ms), ms(s.maxMs), ratio(s.p99Ms, s.p50Ms), std::to_string(l.timeouts),
                std::to_string(l.non200() + l.failures)});
    };
    add("keep-alive", "/postData", r.server, r.serverLatency);
    add("new per request", "/postData", r.close, r.closeLatency);
    add("keep-alive", "/favicon.ico", r.favicon, r.faviconLatency);
    // Walks both latency summaries and tells them apart by address. The 50 ms limit is applied at
    // 64 clients; 256 clients appear in the table without it.
    for (const auto* s : {&r.serverLatency, &r.closeLatency}) {
      const std::string mode = s == &r.serverLatency ? "keep-alive" : "a new connection each";
      if (r.clients == 64)
        report.verdict("p99 <= 50 ms at 64 clients, " + mode, ms(s->p99Ms) + " ms", s->p99Ms <= 50);
    }
    report.verdict("no time-out at " + std::to_string(r.clients) + " clients, both modes",
                   std::to_string(r.server.timeouts + r.close.timeouts),
                   r.server.timeouts + r.close.timeouts == 0);
  }
  report.section("Tail latency: keep-alive and a new connection per request", tail.markdown());

  Table pool({"clients", "pool connections at rest", "after the load", "pool target",
              "server threads at peak", "RSS at rest MiB", "peak RSS MiB", "fds at rest",
              "fds after", "fds after less pool growth"});
  for (const IngestRow& r : rows) {
    // Each pool connection is also an open descriptor of the server, so the pool's growth is taken
    // off before the counts are compared. With 20 descriptors and 8 connections at rest, then 32
    // and 20 after the load, the growth is 12 and 32 - 12 = 20 matches.
    const long long grown = r.poolConnections - r.restPool;
    pool.add({std::to_string(r.clients), std::to_string(r.restPool),
              std::to_string(r.poolConnections), std::to_string(std::max(8, r.poolTarget)),
              std::to_string(r.peakThreads), mib(r.restRssKib), mib(r.peakRssKib),
              std::to_string(r.restFds), std::to_string(r.afterFds),
              std::to_string(r.afterFds - grown)});
    report.verdict("fds back to resting count at " + std::to_string(r.clients) + " clients",
                   std::to_string(r.afterFds - grown) + " / " + std::to_string(r.restFds),
                   r.afterFds - grown == r.restFds);
  }
  // Relies on 256 being the last entry of the client list at the top of this function. The limit
  // is compared in KiB, hence 64 * 1024.
  const IngestRow& top = rows.back();
  report.verdict("peak RSS < 64 MiB under 256 clients", mib(top.peakRssKib) + " MiB",
                 top.peakRssKib < 64 * 1024);
  report.section("Pool, threads, memory and file descriptors", pool.markdown());
}

// Group commit: the server at 1, 8, 64 and 256 clients against the single-row
// INSERT with one thread per client, and against the multi-row INSERT with
// the batch sizes the server formed, from as many threads as the server has
// batches in flight. Servers named by --compare run beside it, each on its
// own port, and take their turns in the same rounds against the same
// single-row baseline.
struct CommitRow {
  std::string binary;
  int clients = 0;
  LoadResult server;
  LatencySummary serverLatency;
  long long rowsAdded = 0;
  CommitCounts counts;
  // InnoDB's row-lock waits and deadlocks during the server's turns.
  long long lockWaits = 0;
  // Like lockWaits, a sum of differences taken around this server's turns. The counters belong to
  // the whole database, so other work on it at that time counts as well.
  long long deadlocks = 0;
  DirectRun single;
  DirectRun multi;
};

// These counters run since the database started. A single value says little, so callers read one
// before and one after a turn and keep the difference.
long long globalStatus(DirectConnection& db, const std::string& name) {
  return std::stoll(db.scalar(
      "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = '" + name +
      "'"));
}

// Returns the options of every server the commit phase measures: the one of
// --server first, then each of --compare on a port of its own.
std::vector<Options> commitTargets(const Options& o) {
  std::vector<Options> targets{o};
  for (const std::string& binary : o.compared) {
    Options other = o;
    other.serverBinary = binary;
    // No server is running yet when the ports are picked, so one already given to an earlier
    // target can still look free. The loop draws again until the port differs from all earlier
    // ones, the port of --server included.
    do {
      other.serverPort = freeLoopbackPort();
    } while (std::any_of(targets.begin(), targets.end(),
                         [&](const Options& t) { return t.serverPort == other.serverPort; }));
    targets.push_back(other);
  }
  return targets;
}

// The rows per second the database itself takes with the multi-row INSERT
// from 8 threads, by rows per statement, into kiv.nodedata (its triggers
// keep the aggregates) and, in turns, into a copy of the table that has no
// triggers: what the database's own work per row leaves for any server.
std::string databaseCeiling(const Options& o, const Budget& b, DirectConnection& db) {
  const std::string plain = "kiv.bench_nodedata_plain";
  // Clears the copy a run may have left behind when an exception kept it from reaching the DROP at
  // the end.
  db.exec("DROP TABLE IF EXISTS " + plain);
  // LIKE takes over the columns and the indexes but not the triggers, which makes the triggers the
  // difference between the two sides.
  db.exec("CREATE TABLE " + plain + " LIKE kiv.nodedata");
  constexpr int kThreads = 8;
  Table table({"rows per statement", "threads", "rows/s into kiv.nodedata",
               "rows/s without triggers", "with/without", "with triggers / 1 row per statement"});
  // The rate at one row per statement, which the last column divides by. The sizes must therefore
  // begin with 1: if that gives 12000 rows/s and size 4 gives 30000, the row for 4 shows a ratio
  // of 2.5.
  double single = 0;
  for (const int size : {1, 4, 16, 64}) {
    progress("commit: the database alone, " + std::to_string(size) + " rows per statement");
    // Both tables start empty for each size, so a larger batch size is not measured on a table
    // already filled by the smaller ones.
    db.exec("TRUNCATE TABLE kiv.nodedata");
    db.exec("TRUNCATE TABLE " + plain);
    DirectRun with, without;
    for (int round = 0; round < b.ingestRounds; ++round) {
      with.add(directBatchInserts(o.bench, kThreads, size, kRequestCap, b.sliceSeconds));
      without.add(directBatchInserts(o.bench, kThreads, size, kRequestCap, b.sliceSeconds, plain));
    }
    if (size == 1) single = with.perSecond();
    table.add({std::to_string(size), std::to_string(kThreads), fixed(with.perSecond(), 0),
               fixed(without.perSecond(), 0), ratio(with.perSecond(), without.perSecond()),
               ratio(with.perSecond(), single)});
  }
  db.exec("DROP TABLE " + plain);
  db.exec("TRUNCATE TABLE kiv.nodedata");
  return table.markdown();
}

// Returns one row per target in the order of commitTargets, --server first. All servers are up
// together but get their load one at a time, so they share the machine and the baseline without
// competing for the disk.
std::vector<CommitRow> measureCommit(const Options& o, const Budget& b, DirectConnection& db,
                                     int clients) {
  const std::vector<Options> targets = commitTargets(o);
  std::vector<CommitRow> rows(targets.size());
  db.exec("TRUNCATE TABLE kiv.nodedata");
  std::vector<std::unique_ptr<ServerUnderTest>> servers;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    rows[i].binary = targets[i].serverBinary;
    rows[i].clients = clients;
    servers.push_back(startServer(targets[i]));
    settle(*servers.back(), 2);
  }
  progress("commit: " + std::to_string(clients) + " keep-alive clients on " +
           std::to_string(targets.size()) + " server(s), " + std::to_string(clients) +
           " single-row threads and the multi-row INSERT in turns");
  for (const Options& t : targets) runLoad(readingPlan(t, clients, true, b.warmupSeconds));
  directInserts(o.bench, clients, kRequestCap, b.warmupSeconds);
  for (int round = 0; round < b.ingestRounds; ++round) {
    // Keeps each server's counts of this round, because the multi-row baseline further down copies
    // the batch size and the writers seen in the same round.
    std::vector<CommitCounts> turns(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
      CommitRow& row = rows[i];
      const long long before = readingRows(db);
      const long long waits = globalStatus(db, "INNODB_ROW_LOCK_WAITS");
      const long long deadlocks = globalStatus(db, "INNODB_DEADLOCKS");
      // Taken last before the load and first after it, so that the difference holds as little as
      // possible besides the load itself.
      const CommitCounts start = fetchCommitCounts(targets[i].serverPort);
      row.server.add(runLoad(readingPlan(targets[i], clients, true, b.sliceSeconds)));
      const CommitCounts turn = fetchCommitCounts(targets[i].serverPort).since(start);
      row.rowsAdded += readingRows(db) - before;
      row.lockWaits += globalStatus(db, "INNODB_ROW_LOCK_WAITS") - waits;
      row.deadlocks += globalStatus(db, "INNODB_DEADLOCKS") - deadlocks;
      // A server without group commit (an older build) has no counts: its
      // readings go one per statement.
      if (row.counts.bySize.size() < turn.bySize.size())
        row.counts.bySize.resize(turn.bySize.size());
      // State and not a sum, so the latest turn replaces it. The batches, readings and sizes below
      // are differences per turn and are added up.
      row.counts.ok = turn.ok;
      row.counts.writers = turn.writers;
      row.counts.batches += turn.batches;
      row.counts.readings += turn.readings;
      // Stays within bounds because bySize was grown to at least the length of this turn's list
      // above.
      for (std::size_t n = 0; n < turn.bySize.size(); ++n) row.counts.bySize[n] += turn.bySize[n];
      turns[i] = turn;
    }
    // One single-row run per round serves as the baseline of every server, so all ratios in a
    // round rest on the same run.
    const DirectRun single = directInserts(o.bench, clients, kRequestCap, b.sliceSeconds);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const CommitCounts& turn = turns[i];
      rows[i].single.add(single);
      // Rounds the mean batch to the nearest whole number, at least 1: a mean of 3.6 becomes 4 and
      // a mean of 0.3 becomes 1. Without counts from the server one row per statement is used.
      const int size = turn.ok ? std::max(1, static_cast<int>(turn.meanBatch() + 0.5)) : 1;
      // As many statements in flight as the server can have at this load.
      const int writers = turn.ok ? std::min(clients, static_cast<int>(turn.writers)) : 1;
      // With 8 clients and 4 writers this runs 4 threads, with 2 clients just 2, as there cannot
      // be more batches under way than clients waiting.
      rows[i].multi.add(directBatchInserts(o.bench, writers, size, kRequestCap, b.sliceSeconds));
    }
  }
  for (CommitRow& row : rows) row.serverLatency = summarize(row.server.latencyMicros);
  return rows;
}

void commitPhase(const Options& o, const Budget& b, DirectConnection& db, Report& report) {
  std::vector<CommitRow> rows;
  for (const int clients : {1, 8, 64, 256}) {
    for (CommitRow& row : measureCommit(o, b, db, clients)) rows.push_back(std::move(row));
  }
  std::vector<std::string> header{"clients",
                                  "server req/s",
                                  "p50 ms",
                                  "p99 ms",
                                  "non-200",
                                  "rows = 200s",
                                  "batch mean",
                                  "batch p99",
                                  "commits/s",
                                  "single-row req/s, a thread per client",
                                  "server/single-row",
                                  "multi-row rows/s (min(clients, writers) threads, mean batch)",
                                  "server/multi-row",
                                  "row-lock waits / deadlocks"};
  const bool several = !o.compared.empty();
  // The extra column must go into the header and into every row alike; the insert into cells below
  // depends on the same flag. Changing one alone moves each value under the wrong heading.
  if (several) header.insert(header.begin(), "server");
  Table table(header);
  for (CommitRow& r : rows) {
    // Counts each batch as one commit and divides by the time of the server's own turns: 3000
    // batches in 9 s give 333 commits/s.
    const double commitsPerSecond =
        r.server.seconds > 0 ? static_cast<double>(r.counts.batches) / r.server.seconds : 0;
    const bool rowsMatch = r.rowsAdded == static_cast<long long>(r.server.count(200));
    const std::uint64_t bad = r.server.non200() + r.server.failures + r.server.timeouts;
    std::vector<std::string> cells{
        std::to_string(r.clients),
        fixed(r.server.perSecond(), 0),
        ms(r.serverLatency.p50Ms),
        ms(r.serverLatency.p99Ms),
        std::to_string(bad),
        yesNo(rowsMatch) + " (" + std::to_string(r.rowsAdded) + ")",
        r.counts.ok ? fixed(r.counts.meanBatch(), 2) : "-",
        r.counts.ok ? std::to_string(r.counts.p99Batch()) : "-",
        r.counts.ok ? fixed(commitsPerSecond, 0) : "-",
        fixed(r.single.perSecond(), 0),
        ratio(r.server.perSecond(), r.single.perSecond()),
        fixed(r.multi.perSecond(), 0),
        ratio(r.server.perSecond(), r.multi.perSecond()),
        std::to_string(r.lockWaits) + " / " + std::to_string(r.deadlocks)};
    if (several) cells.insert(cells.begin(), "`" + r.binary + "`");
    table.add(cells);
    // Carries the binary's name when there are several servers, as their targets would otherwise
    // read the same in the final table.
    const std::string at =
        " at " + std::to_string(r.clients) + " clients" + (several ? ", " + r.binary : "");
    const double q = r.single.perSecond() > 0 ? r.server.perSecond() / r.single.perSecond() : 0;
    if (r.clients == 64)
      report.verdict("group commit: server/single-row >= 1.2" + at, fixed(q, 2), q >= 1.2);
    if (r.clients == 8)
      report.verdict("group commit: server/single-row >= 1.0" + at, fixed(q, 2), q >= 1.0);
    // The mean is what gets printed, but the p99 of the batch size decides.
    if (r.clients == 1)
      report.verdict("group commit: lone readings go alone" + at,
                     "batch mean " + fixed(r.counts.meanBatch(), 2), r.counts.p99Batch() <= 1);
    if (r.clients == 64)
      report.verdict("group commit: p99 < 10 ms" + at, ms(r.serverLatency.p99Ms) + " ms",
                     r.serverLatency.p99Ms < 10);
    report.verdict("group commit: rows stored = replies 200, none other" + at,
                   std::to_string(r.rowsAdded) + " / " + std::to_string(r.server.count(200)) +
                       ", " + std::to_string(bad) + " other",
                   rowsMatch && bad == 0);
  }
  report.section("Group commit: POST /postData against the single-row and the multi-row INSERT",
                 table.markdown());
  // Runs after the rounds, when the servers measureCommit started are gone, so the database has no
  // other load from this program.
  report.section(
      "Group commit: the database alone, multi-row INSERT by batch size, into kiv.nodedata "
      "and into a copy without its triggers",
      databaseCeiling(o, b, db));
}

// Measures the same new connections twice on one server, first alone and then beside 16 idle ones,
// so the idle connections are the one thing that differs.
void idlePhase(const Options& o, const Budget& b, Report& report) {
  progress("idle: 16 idle keep-alive connections");
  auto server = startServer(o);
  runLoad(readingPlan(o, 1, true, b.warmupSeconds));
  // Opens a connection for each request, since reusing one would avoid the accept this phase is
  // about. The limit of 2000 replaces the far higher one readingPlan sets, and the time limit
  // still applies.
  const auto fresh = [&](double seconds) {
    LoadPlan plan = readingPlan(o, 1, false, seconds);
    plan.maxRequests = 2000;
    return runLoad(plan);
  };
  LoadResult alone = fresh(b.idleSeconds);
  LoadResult withIdle;
  int held = 0;
  int answered = 0;
  int open = 0;
  {
    // Must stay alive through the second run; the block closes the connections right after they
    // have been counted again.
    IdleConnections idle(o.serverPort, 16, getRequest(o.serverPort, "/favicon.ico", true), 500);
    held = idle.open();
    answered = idle.answered();
    withIdle = fresh(b.idleSeconds);
    open = idle.stillOpen();
  }
  LatencySummary a = summarize(alone.latencyMicros);
  LatencySummary w = summarize(withIdle.latencyMicros);
  Table table({"idle keep-alive connections", "new requests", "p50 ms", "p99 ms", "max ms",
               "time-outs", "p99 / p99 alone"});
  table.add({"0", std::to_string(alone.completed), ms(a.p50Ms), ms(a.p99Ms), ms(a.maxMs),
             std::to_string(alone.timeouts), "1.00"});
  table.add({std::to_string(held) + " (answered " + std::to_string(answered) +
                 ", still open after: " + std::to_string(open) + ")",
             std::to_string(withIdle.completed), ms(w.p50Ms), ms(w.p99Ms), ms(w.maxMs),
             std::to_string(withIdle.timeouts), ratio(w.p99Ms, a.p99Ms)});
  // All 16 must be open both before and after the run, or the server would have met the target by
  // dropping them. At least one reply is required too, because a run without replies has no
  // maximum to judge.
  const bool met = held == 16 && open == 16 && withIdle.completed > 0 && withIdle.timeouts == 0 &&
                   withIdle.failures == 0 && w.maxMs <= 50;
  report.verdict("a new request within 50 ms while 16 keep-alive connections idle",
                 withIdle.completed == 0 ? "no reply" : ms(w.maxMs) + " ms (max)", met);
  report.section("A new connection while 16 keep-alive connections are idle", table.markdown());
}

// The readings are loaded before the server starts, one node per size, and the node's name is
// built from the size in both loops. Change the "CHART" prefix in both places or the requests ask
// for a node without readings.
void chartPhase(const Options& o, const Budget& b, DirectConnection& db, Report& report) {
  emptyReadings(db);
  const std::vector<std::uint64_t> sizes = {1000, 10000, 100000};
  for (const std::uint64_t n : sizes) loadNodeReadings(db, "CHART" + std::to_string(n), n);
  auto server = startServer(o);
  Table table({"readings", "server req/s", "bytes per reply", "server p50 ms", "raw req/s",
               "raw p50 ms", "rows", "server time / raw time"});
  for (const std::uint64_t n : sizes) {
    progress("chart: " + std::to_string(n) + " readings");
    const std::string node = "CHART" + std::to_string(n);
    const std::string target = "/GetGraph?DATAname=lumen&Nodename=" + node;
    // Keeps the readings drawn per size about equal, with at least 20 requests: 2000 requests for
    // 1000 readings, 200 for 10000 and 20 for 100000.
    const std::uint64_t count = std::max<std::uint64_t>(20, 2000000 / n);
    runLoad(getPlan(o, target, 1, true, 5, b.chartSeconds, 10000));
    std::uint64_t rows = 0;
    directChart(o.bench, node, "lumen", 5, b.chartSeconds, rows);
    // Server and direct take turns, so that both see the same machine.
    constexpr int kTurns = 5;
    // Divides the requests over the turns and rounds up, which gives 400, 40 and 4 per turn. The
    // time is split the same way, and whichever limit comes first ends a turn.
    const std::uint64_t share = (count + kTurns - 1) / kTurns;
    LoadResult http;
    DirectRun raw;
    for (int turn = 0; turn < kTurns; ++turn) {
      http.add(runLoad(getPlan(o, target, 1, true, share, b.chartSeconds / kTurns, 10000)));
      raw.add(directChart(o.bench, node, "lumen", share, b.chartSeconds / kTurns, rows));
    }
    const LatencySummary hs = summarize(http.latencyMicros);
    const LatencySummary rs = summarize(raw.latencyMicros);
    const double bytes = http.completed > 0 ? static_cast<double>(http.bodyBytes) /
                                                  static_cast<double>(http.completed)
                                            : 0;
    // The last column is a ratio of times built from rates. One client asks at a time, so the time
    // per reply is one over the rate and the fraction turns round: 50 raw against 40 through the
    // server gives 1.25.
    table.add({std::to_string(n), fixed(http.perSecond(), 1), fixed(bytes, 0), ms(hs.p50Ms),
               fixed(raw.perSecond(), 1), ms(rs.p50Ms), std::to_string(rows),
               ratio(raw.perSecond(), http.perSecond())});
    if (n == 100000) {
      // Becomes 0 when either side had no reply, and the test for q > 0 then keeps the target from
      // being met.
      const double q = http.perSecond() > 0 ? raw.perSecond() / http.perSecond() : 0;
      report.verdict("chart adds at most 25% over the raw SELECT at 100k readings",
                     "x" + fixed(q, 2), q > 0 && q <= 1.25);
    }
  }
  report.section("Chart: GET /GetGraph for one node against the direct SELECT", table.markdown());
}

void statusPhase(const Options& o, const Budget& b, DirectConnection& db, Report& report) {
  emptyReadings(db);
  db.exec("DELETE FROM kiv.nodestatus");
  // Uses MariaDB's sequence tables to make 100 nodes, ESP0 to ESP99, with create times one apart.
  // The number has to agree with the 100 passed to growReadings.
  db.exec(
      "INSERT INTO kiv.nodestatus (Nodename, createTime) SELECT CONCAT('ESP', seq), "
      "1700000000000 + seq FROM kiv.seq_0_to_99");
  auto server = startServer(o);
  Table table({"readings", "server p50 ms", "server max ms", "raw p50 ms", "server/raw",
               "growth of server p50", "requests"});
  // The median and size of the step before, for the growth column. The first step has nothing to
  // compare with and shows "-"; from 10000 to 100000 readings the text ends in "for x10 readings".
  double previous = 0;
  std::uint64_t previousSize = 0;
  // Sizes must rise, because each step adds to the readings of the one before instead of loading
  // them anew.
  for (const std::uint64_t total : {10000ULL, 100000ULL, 1000000ULL}) {
    progress("status: loading " + std::to_string(total) + " readings");
    growReadings(db, 100, total);
    // Refreshes the optimizer's statistics after the bulk load, so that the statements are planned
    // for the table's new size and not for the one it had before.
    db.exec("ANALYZE TABLE kiv.nodedata");
    progress("status: " + std::to_string(total) + " readings");
    // A discarded run that brings the new readings into the database's cache before either side is
    // timed.
    directStatusLeft(o.bench, 1, b.statusSeconds);
    // One report through the server, then one direct, in turns, within the
    // phase's time.
    DirectRun raw;
    LoadResult http;
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int>(b.statusSeconds * 1000));
    // The clock is checked between turns, so a slow report is finished and can run past the end.
    // On a slow machine fewer than statusRepeats reports are made; the requests column shows how
    // many were.
    for (std::uint64_t i = 0; i < b.statusRepeats && std::chrono::steady_clock::now() < end; ++i) {
      http.add(runLoad(getPlan(o, "/GetstatusLeft", 1, true, 1, b.statusSeconds, 30000)));
      raw.add(directStatusLeft(o.bench, 1, b.statusSeconds));
    }
    const LatencySummary hs = summarize(http.latencyMicros);
    const LatencySummary rs = summarize(raw.latencyMicros);
    std::string growth = "-";
    if (previous > 0) {
      growth = "x" + fixed(hs.p50Ms / previous, 1) + " for x" +
               std::to_string(total / previousSize) + " readings";
    }
    table.add({std::to_string(total), ms(hs.p50Ms), ms(hs.maxMs), ms(rs.p50Ms),
               ratio(hs.p50Ms, rs.p50Ms), growth, std::to_string(http.completed)});
    if (total == 100000) {
      const double q = rs.p50Ms > 0 ? hs.p50Ms / rs.p50Ms : 0;
      report.verdict("status adds at most 25% over the raw statements at 100k readings",
                     "x" + fixed(q, 2), q > 0 && q <= 1.25);
    }
    // Judged by the slowest reply and not the median, and at least one reply is required so that
    // an empty run does not pass.
    if (total == 1000000) {
      report.verdict("left report at 1M readings within 1.5 s", ms(hs.maxMs) + " ms (max)",
                     http.completed > 0 && hs.maxMs <= 1500);
    }
    previous = hs.p50Ms;
    previousSize = total;
  }
  report.section("Status: GET /GetstatusLeft, 100 nodes, against the seven statements direct",
                 table.markdown());
}

// Ingest through 1, 2 and 3 servers on a cluster against one server on the
// standalone database, the same 48 clients (3 x 16) throughout.
void clusterPhase(const Options& o, Report& report) {
  ClusterBench bench;
  bench.serverBinary = o.serverBinary;
  bench.standalone = o.server;
  bench.standalonePort = o.serverPort;
  bench.standalonePidFile = o.dbPidFile;
  bench.clusterDir = o.clusterDir;
  // The quick run takes one round of 3 s slices, the full run three rounds of 6 s.
  bench.rounds = o.quick ? 1 : 3;
  bench.sliceSeconds = o.quick ? 3 : 6;
  bench.loadThreads = o.loadThreads;
  const std::vector<CellTable> tables = clusterIngestTables(bench);
  std::string text;
  for (const CellTable& t : tables) {
    Table table(t.header);
    for (const auto& row : t.rows) table.add(row);
    // markdown() ends with one line break, so the one added here leaves a blank line. Without it
    // Markdown would read the next table as more rows of the last.
    text += (text.empty() ? "" : "\n") + table.markdown();
  }
  report.section(
      "Cluster: POST /postData through 1, 2 and 3 servers on a Galera cluster against "
      "one server on a standalone database",
      text);
}

// A client of another address while one address holds thousands of idle and
// hundreds of trickling connections (bench/hostile.h).
void hostilePhase(const Options& o, Report& report) {
  // Starts from the defaults of HostilePlan. Quick mode shortens the probing and the ramp but
  // leaves the number of held connections alone, so the target means the same in both modes.
  HostilePlan plan;
  plan.port = o.serverPort;
  if (o.quick) {
    plan.probes = 100;
    plan.rampSeconds = 2;
  }
  progress("hostile: " + std::to_string(plan.idle) + " idle and " + std::to_string(plan.slow) +
           " slow connections from 127.0.0.1, probes from 127.0.0.2");
  const auto server = startServer(o);
  const HostileResult r = measureHostile(*server, plan);
  Table table({"client 127.0.0.2", "probes", "failed", "p50 ms", "p99 ms", "max ms",
               "p99 vs at rest", "server threads", "server RSS MiB", "server descriptors",
               "attacker connections opened / ended by the server"});
  // Both rows come from one measurement. The one at rest is the baseline, so its ratio is fixed at
  // 1.00 and it has no held connections to report.
  for (const HostileRow* row : {&r.rest, &r.attack}) {
    const bool attacked = row == &r.attack;
    table.add({row->label, std::to_string(row->sent), std::to_string(row->failed), ms(row->p50Ms),
               ms(row->p99Ms), ms(row->maxMs), attacked ? ratio(row->p99Ms, r.rest.p99Ms) : "1.00",
               std::to_string(row->serverThreads), mib(row->serverRssKb),
               std::to_string(row->serverFiles),
               attacked ? std::to_string(row->attackerConnections) + " / " +
                              std::to_string(row->attackerClosed)
                        : "-"});
  }
  // A failed probe means the target is not met, however quick the answered ones were.
  report.verdict("another address answered with p99 under 100 ms while one address holds " +
                     std::to_string(plan.idle) + " idle and " + std::to_string(plan.slow) +
                     " slow connections",
                 ms(r.attack.p99Ms) + " ms, " + std::to_string(r.attack.failed) + " failed",
                 r.attack.failed == 0 && r.attack.p99Ms < 100);
  report.section(
      "Hostile clients: GET /GetBindKey from 127.0.0.2, new connection each, while "
      "127.0.0.1 holds " +
          std::to_string(plan.idle) + " idle and " + std::to_string(plan.slow) +
          " connections sending a header line every " + std::to_string(plan.slowEveryMs / 1000) +
          " s",
      table.markdown());
}

// Compares whole names, so a name in --phases that no caller asks about simply runs nothing.
bool wants(const Options& o, const std::string& phase) {
  return std::find(o.phases.begin(), o.phases.end(), phase) != o.phases.end();
}

// Splits at commas and keeps spaces. An empty text gives an empty list, "a,,b" gives an empty part
// in the middle that matches no phase, and a comma at the end adds nothing.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) parts.push_back(part);
  return parts;
}

void usage() {
  std::cerr << "usage: kiv-bench --server BIN --port P --db-port P --server-user U "
               "--server-password PW --bench-user U --bench-password PW [--quick] "
               "[--raw-cap N] [--load-threads N] [--compare BIN]... "
               "[--phases ingest,commit,idle,chart,status,growth,hostile,cluster,batch,export,"
               "purge,health,alerts,peers,firstchart,archive] "
               "[--paint-script bench/chart_paint.js] "
               "[--cluster-dir DIR --db-pid-file FILE] [--out FILE]\n"
               "(phases batch, export, purge, health, alerts, peers, firstchart and archive run "
               "only when listed; the commit, peers and firstchart phases measure each --compare "
               "binary beside --server, in the "
               "same rounds)\n";
}

// The phases batch, export and purge (bench/dataio.cpp), health
// (bench/healthbench.cpp), alerts (bench/alerts.cpp) and archive
// (bench/archivebench.cpp), each only when asked for by --phases.
void dataioPhases(const Options& o, Report& report) {
  // Filled by position, so the order must follow the fields of DataioBenchSetup.
  const DataioBenchSetup setup{o.serverBinary, o.serverPort, configText(o),
                               o.bench,        o.quick,      o.loadThreads};
  using Run = BenchSection (*)(const DataioBenchSetup&);
  // The pairs name the type Run explicitly, so that all of them have one type and the list can be
  // deduced. Phases run in this order, whatever order --phases gives.
  for (const auto& [phase, run] : {std::pair<const char*, Run>{"batch", batchBench},
                                   std::pair<const char*, Run>{"export", exportBench},
                                   std::pair<const char*, Run>{"purge", purgeBench},
                                   std::pair<const char*, Run>{"health", healthBench},
                                   std::pair<const char*, Run>{"alerts", alertsBench},
                                   std::pair<const char*, Run>{"archive", archiveBench}}) {
    if (!wants(o, phase)) continue;
    const BenchSection section = run(setup);
    report.section(section.title, section.markdown);
    for (const BenchVerdict& v : section.verdicts) report.verdict(v.target, v.measured, v.met);
  }
}

// Reads the arguments left to right, and a later value replaces an earlier one except for
// --compare, which collects. Everything wrong is reported by throwing: std::stoi's own exceptions
// for a bad number reach the same handler in main as the ones thrown here.
Options parse(int argc, char** argv) {
  Options o;
  // Set before the loop so that --raw-cap can replace it.
  o.rawCap = static_cast<int>(kOperationsAtOnce);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("missing value for " + arg);
      // Moves the loop's own index, so the value is not read as an argument in the next step. For
      // "--port 8080" the index ends on "8080" and the loop goes on behind it.
      return argv[++i];
    };
    if (arg == "--server") {
      o.serverBinary = value();
    } else if (arg == "--port") {
      o.serverPort = std::stoi(value());
    } else if (arg == "--db-port") {
      // Both accounts are on the same database, so one argument sets both ports.
      o.server.port = o.bench.port = static_cast<unsigned>(std::stoi(value()));
    } else if (arg == "--server-user") {
      o.server.user = value();
    } else if (arg == "--server-password") {
      o.server.password = value();
    } else if (arg == "--bench-user") {
      o.bench.user = value();
    } else if (arg == "--bench-password") {
      o.bench.password = value();
    } else if (arg == "--quick") {
      o.quick = true;
    } else if (arg == "--raw-cap") {
      o.rawCap = std::stoi(value());
    } else if (arg == "--load-threads") {
      o.loadThreads = std::stoi(value());
    } else if (arg == "--phases") {
      o.phases = splitList(value());
    } else if (arg == "--compare") {
      o.compared.push_back(value());
    } else if (arg == "--paint-script") {
      o.paintScript = value();
    } else if (arg == "--cluster-dir") {
      o.clusterDir = value();
    } else if (arg == "--db-pid-file") {
      o.dbPidFile = value();
    } else if (arg == "--out") {
      o.out = value();
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  // Passwords are not demanded, since an account may have none. A port given as 0 is treated as
  // not given.
  if (o.serverBinary.empty() || o.serverPort == 0 || o.server.port == 0 || o.server.user.empty() ||
      o.bench.user.empty())
    throw std::invalid_argument("missing arguments");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    // Exit codes: 2 for bad arguments, 1 when a phase or the database throws, 0 when the run is
    // complete, including one with targets not met.
    o = parse(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    usage();
    return 2;
  }
  const Budget b = budgetFor(o.quick);
  Report report;
  try {
    // Opened inside the try block so that a failed login is reported like any other error. This
    // one connection serves the set-up and the counting of the phases; the loads open their own.
    DirectConnection db(o.bench);
    if (wants(o, "ingest")) ingestPhase(o, b, db, report);
    if (wants(o, "commit")) commitPhase(o, b, db, report);
    if (wants(o, "idle")) idlePhase(o, b, report);
    if (wants(o, "chart")) chartPhase(o, b, db, report);
    if (wants(o, "status")) statusPhase(o, b, db, report);
    if (wants(o, "growth")) {
      // startServer captures the options by reference, so the setup must not outlive them.
      GrowthSetup setup{o.bench,       o.serverPort, o.quick, [&o] { return startServer(o); },
                        o.paintScript, "",           ""};
      if (!o.paintScript.empty()) {
        // Finds the other two scripts beside the given one: "bench/chart_paint.js" gives "bench/".
        // Without a slash find_last_of returns npos, adding 1 wraps it to 0, and the empty result
        // means the current folder.
        const std::string dir = o.paintScript.substr(0, o.paintScript.find_last_of('/') + 1);
        setup.dashboardScript = dir + "dashboard_paint.js";
        setup.libraryScript = dir + "chart_library.js";
      }
      const GrowthResult growth = growthPhase(setup, db);
      for (const auto& v : growth.verdicts) report.verdict(v.target, v.measured, v.met);
      for (const auto& s : growth.sections) report.section(s.first, s.second);
    }
    if (wants(o, "hostile")) hostilePhase(o, report);
    if (wants(o, "cluster")) clusterPhase(o, report);
    dataioPhases(o, report);
    if (wants(o, "firstchart")) {
      FirstChartSetup setup;
      setup.bench = o.bench;
      setup.serverPort = o.serverPort;
      setup.quick = o.quick;
      // The server of --server comes first and the compared ones follow in the order given.
      setup.binaries = {o.serverBinary};
      setup.binaries.insert(setup.binaries.end(), o.compared.begin(), o.compared.end());
      // Every binary gets the same port here, unlike in the commit phase, so the servers have to
      // run one after another.
      setup.startServer = [&o](const std::string& binary) {
        return std::make_unique<ServerUnderTest>(binary, configText(o), o.serverPort);
      };
      setup.gridWidth = [](std::int64_t first, std::int64_t last) {
        return chartGrid(first, last, kChartPoints).width;
      };
      const BenchSection section = firstChartBench(setup, db);
      report.section(section.title, section.markdown);
      for (const BenchVerdict& v : section.verdicts) report.verdict(v.target, v.measured, v.met);
    }
    if (wants(o, "peers")) {
      PeersSetup setup;
      setup.serverBinary = o.serverBinary;
      setup.compared = o.compared;
      // Works on a copy of the options, so each peer gets its own port while the shared options
      // stay as they are.
      setup.config = [&o](int port) {
        Options at = o;
        at.serverPort = port;
        return configText(at);
      };
      setup.bench = o.bench;
      setup.quick = o.quick;
      setup.loadThreads = o.loadThreads;
      const BenchSection section = peersBench(setup);
      report.section(section.title, section.markdown);
      for (const BenchVerdict& v : section.verdicts) report.verdict(v.target, v.measured, v.met);
    }
    // Leaves the table without the readings of the last phase. An exception in a phase skips this,
    // and the readings then stay until the next run empties them.
    emptyReadings(db);
  } catch (const std::exception& e) {
    std::cerr << "kiv-bench: " << e.what() << "\n";
    return 1;
  }
  // Comes after all phases because it lists their verdicts, and before the file is written so that
  // --out holds it too. A run that throws returns earlier and writes no file.
  report.section("Targets", report.verdictTable());
  if (!o.out.empty()) std::ofstream(o.out, std::ios::binary) << report.text();
  return 0;
}
