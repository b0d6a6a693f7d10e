/*
 * Loads a known workload through the server, then compares storing it as rows with storing it as
 * blocks. One server takes the batches and builds the chart levels; disk use and first chart asks
 * are measured on it. It is then ended, and a second one on the same port, with
 * archiveAfterDays=1, moves the readings into blocks before the same asks and disk figures are
 * taken again. The order matters, since each stage changes the tables the next one measures.
 * Polling the database directly tells when a stage is complete, and a stage that takes too long
 * throws.
 */
#include "archivebench.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "growth.h"
#include "load.h"
#include "serverproc.h"
#include "stats.h"
#include "workload.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDayMs = 86400000;
constexpr std::int64_t kHourMs = 3600000;
// Has to divide the total: 10 million readings make 10000 batches, and a remainder would never be
// posted.
constexpr int kPerBatch = 1000;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The tables that hold a reading all in, as the disk figures name them.
const std::vector<std::string> kTables = {"nodedata", "chartlevel", "nodeagg", "nodeblocks"};

struct TableDisk {
  double fileBytes = 0;  // the .ibd file's size
  double usedBytes = 0;  // information_schema data_length + index_length
  double freeBytes = 0;  // information_schema data_free
};

// Reads file sizes straight from the database's data directory, so the bench has to run where that
// directory can be read. The result has one entry per table in the order of kTables, which later
// code relies on by index.
std::vector<TableDisk> measureDisk(DirectConnection& db, const std::string& datadir) {
  // Fresh statistics, so that information_schema counts the pages of now.
  db.exec("ANALYZE TABLE kiv.nodedata, kiv.chartlevel, kiv.nodeagg, kiv.nodeblocks");
  std::vector<TableDisk> out;
  for (const std::string& table : kTables) {
    TableDisk d;
    d.fileBytes =
        static_cast<double>(std::filesystem::file_size(datadir + "/kiv/" + table + ".ibd"));
    const std::string where =
        " FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'kiv' AND TABLE_NAME = '" + table +
        "'";
    d.usedBytes = std::stod(db.scalar("SELECT DATA_LENGTH + INDEX_LENGTH" + where));
    d.freeBytes = std::stod(db.scalar("SELECT DATA_FREE" + where));
    out.push_back(d);
  }
  return out;
}

// An empty text counts as 0, as stoll would throw on it. SUM over no rows is NULL in SQL, not 0.
long long number(DirectConnection& db, const std::string& sql) {
  const std::string text = db.scalar(sql);
  return text.empty() ? 0 : std::stoll(text);
}

// Polls `done` every `everyMs` until it holds or `seconds` have passed;
// `what` names the wait in the progress lines and the error.
void waitFor(const std::string& what, double seconds, int everyMs,
             const std::function<bool(std::string&)>& done) {
  const auto start = Clock::now();
  auto lastLine = start;
  std::string state;
  // done is asked at least once before the time limit is looked at, and it fills state, so the
  // error carries the latest figures. It may also throw to give up sooner, as the wait for the
  // archive does.
  while (!done(state)) {
    if (secondsSince(start) > seconds)
      throw std::runtime_error("archive: " + what + " not done within " + fixed(seconds, 0) +
                               " s (" + state + ")");
    if (std::chrono::duration<double>(Clock::now() - lastLine).count() > 30) {
      progress("archive: waiting for " + what + ": " + state);
      lastLine = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
  }
}

// One first ask of a chart: its target and what it answered.
struct ChartAsk {
  std::string kind;
  std::string target;
};

struct ChartAnswer {
  double ms = 0;
  // Stays 0 when no response came, so a failed ask cannot be taken for a 200.
  int status = 0;
  std::string body;
};

// Asks one after the other with one client, and a failed ask still adds an entry, so answer i
// belongs to ask i. The comparison of rows with blocks relies on that.
std::vector<ChartAnswer> askCharts(int port, const std::vector<ChartAsk>& asks) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  client.set_keep_alive(true);
  std::vector<ChartAnswer> out;
  for (const ChartAsk& ask : asks) {
    ChartAnswer a;
    const auto start = Clock::now();
    const auto res = client.Get(ask.target.c_str());
    a.ms = secondsSince(start) * 1000;
    if (res) {
      a.status = res->status;
      a.body = res->body;
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Nearest rank, on a copy that it can sort. Adding 0.999 before the cut rounds up: 40 values at
// 0.95 give 38.999, so the 38th smallest; 3 values at 0.5 give 2.499, so the 2nd. No values give
// 0.
double percentileOf(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()) + 0.999);
  return values[std::min(values.size(), std::max<std::size_t>(rank, 1)) - 1];
}

std::string perReading(double bytes, std::uint64_t readings) {
  return fixed(bytes / static_cast<double>(readings), 1);
}

// The row of one state's disk figures: per table and all in, bytes per
// reading.
std::vector<std::string> diskRow(const std::string& state, const std::string& measure,
                                 const std::vector<TableDisk>& disk, double TableDisk::*field,
                                 std::uint64_t readings) {
  // The member pointer field picks which of the three sizes the row shows. A sum of 160000000
  // bytes over 10 million readings appears as 16.0, followed by the same sum in MiB, 152.6.
  std::vector<std::string> row{state, measure};
  double all = 0;
  for (const TableDisk& d : disk) {
    row.push_back(perReading(d.*field, readings));
    all += d.*field;
  }
  row.push_back(perReading(all, readings));
  row.push_back(fixed(all / 1048576, 1));
  return row;
}

double allIn(const std::vector<TableDisk>& disk, double TableDisk::*field) {
  double all = 0;
  for (const TableDisk& d : disk) all += d.*field;
  return all;
}

}  // namespace

BenchSection archiveBench(const DataioBenchSetup& s) {
  BenchSection section;
  section.title = "Archive: disk per reading, the move's cost, charts from blocks";
  const std::uint64_t total = s.quick ? 1000000 : 10000000;
  const std::uint64_t batches = total / kPerBatch;
  // Every reading lies in UTC days that ended more than a day ago: the
  // first starts at midnight three days back, and 10 million readings of
  // 100 nodes span 27.8 hours.
  const std::int64_t startMs = wallMs() / kDayMs * kDayMs - 3 * kDayMs;
  // Jitter in the times can put the very last reading before another node's, so the latest time is
  // sought among the last kWorkloadNodes readings. The wait for the chart levels measures against
  // it.
  std::int64_t lastTime = startMs;
  for (std::uint64_t n = total - kWorkloadNodes; n < total; ++n)
    lastTime = std::max(lastTime, sampleOf(n, startMs).timeMs);

  DirectConnection db(s.bench);
  emptyReadings(db);
  const int dbPid = databasePid(s.bench);
  const std::string datadir = db.scalar("SELECT @@datadir");

  // 1. The load, as a gateway of the 100 nodes would post it: batches of
  // 1,000 readings (10 seconds of every node) with their own times; the
  // server gives each batch a run of consecutive ids from a random start.
  auto server = std::make_unique<ServerUnderTest>(s.serverBinary, s.config, s.serverPort);
  progress("archive: loading " + std::to_string(total) + " readings through /postBatch");
  LoadPlan plan;
  plan.port = s.serverPort;
  plan.clients = 8;
  plan.keepAlive = true;
  plan.maxRequests = batches;
  plan.maxSeconds = 4 * 3600;
  plan.timeoutMs = 120000;
  plan.threads = s.loadThreads;
  const int port = s.serverPort;
  // Batch n holds the readings n * 1000 to n * 1000 + 999, so batch 2 starts at 2000. The body
  // follows from n and startMs, and the captures are copies, so calls share no changing state
  // here.
  plan.request = [port, startMs](std::uint64_t n, bool keep) {
    std::string body;
    for (int k = 0; k < kPerBatch; ++k)
      body += kivLine(sampleOf(n * kPerBatch + static_cast<std::uint64_t>(k), startMs));
    return postRequest(port, "/postBatch", "text/plain", body, keep);
  };
  const auto loadStart = Clock::now();
  const LoadResult load = runLoad(plan);
  const double loadSeconds = secondsSince(loadStart);
  const long long stored = number(db, "SELECT count(*) FROM kiv.nodedata");
  // The replies show what the server accepted and the count what the table holds; the load is
  // clean when both agree with what was posted.
  const bool loadClean = load.count(200) == batches && stored == static_cast<long long>(total);
  section.verdicts.push_back({"archive: readings stored = readings posted",
                              std::to_string(stored) + " / " + std::to_string(total), loadClean});
  // With nothing stored no node could be summarised, and the next wait would run for its whole 4
  // hours.
  if (stored == 0) throw std::runtime_error("archive: no reading was stored");

  // 2. The chart levels hold every reading.
  const std::string last = std::to_string(lastTime);
  waitFor("the chart levels", 4 * 3600, 2000, [&](std::string& state) {
    // A row is behind while its levels end at or before the last reading's time, or while
    // changedFrom is set. An empty table has no row behind either, which is why the count of nodes
    // has to reach kWorkloadNodes as well.
    const long long behind = number(
        db, "SELECT count(*) FROM kiv.nodeagg WHERE levelsUpTo IS NULL OR levelsUpTo <= " + last +
                " OR changedFrom IS NOT NULL");
    const long long nodes =
        number(db, "SELECT count(DISTINCT Nodename) FROM kiv.nodeagg WHERE levelsUpTo > " + last);
    state = std::to_string(nodes) + " nodes summarised, " + std::to_string(behind) +
            " aggregate rows behind";
    return behind == 0 && nodes == kWorkloadNodes;
  });
  const double summarisedSeconds = secondsSince(loadStart);
  const std::vector<TableDisk> rowsDisk = measureDisk(db, datadir);

  // 4 (first half). First asks of charts read from the rows: every ask a
  // node, range and quantity of its own, so that none is answered from the
  // server's cache of answered ranges; the same asks again after the move,
  // on a fresh server, read from the blocks.
  const int asksPerKind = s.quick ? 20 : 40;
  // Whole hours that hold data: 27.8 become 27 in a full run, 2.8 become 2 in a quick one. At
  // least 1, since i % hours below would otherwise divide by zero.
  const int hours = static_cast<int>(std::max<std::int64_t>(1, (lastTime - startMs) / kHourMs));
  std::vector<ChartAsk> asks;
  const std::vector<std::string> kinds = {"a whole day", "an hour", "all of the node's readings"};
  for (const std::string& kind : kinds) {
    for (int i = 0; i < asksPerKind; ++i) {
      std::string target = "/GetSeries?DATAname=lumen&Nodename=ESP" + std::to_string(i);
      if (kind == kinds[0]) {
        target +=
            "&from=" + std::to_string(startMs) + "&to=" + std::to_string(startMs + kDayMs - 1);
      } else if (kind == kinds[1]) {
        // With 27 hours, node ESP30 asks for the hour that starts 3 hours in. The range ends 1 ms
        // short of the next hour, so neighbouring ranges share no millisecond.
        const std::int64_t from = startMs + (i % hours) * kHourMs;
        target += "&from=" + std::to_string(from) + "&to=" + std::to_string(from + kHourMs - 1);
      }
      asks.push_back({kind, target});
    }
  }
  progress("archive: " + std::to_string(asks.size()) + " first asks of charts from the rows");
  const std::vector<ChartAnswer> fromRows = askCharts(s.serverPort, asks);
  // The old server has to go first: assigning a new one straight away would construct it while the
  // old one still held the port.
  server.reset();

  // 3. The move: the server again, with archiveAfterDays=1, until every
  // reading is in a block.
  const double dbCpuBefore = cpuSeconds(dbPid);
  const auto moveStart = Clock::now();
  server = std::make_unique<ServerUnderTest>(s.serverBinary, s.config + "&archiveAfterDays=1",
                                             s.serverPort);
  progress("archive: the server with archiveAfterDays=1 moves every day into blocks");
  long long archived = 0;
  // No sum equals -1, so the first poll sets lastChange even when nothing has moved yet.
  long long lastArchived = -1;
  auto lastChange = Clock::now();
  waitFor("the archive", 4 * 3600, 500, [&](std::string& state) {
    archived = number(db, "SELECT SUM(readings) FROM kiv.nodeblocks");
    if (archived != lastArchived) {
      lastArchived = archived;
      lastChange = Clock::now();
    }
    state = std::to_string(archived) + " readings in blocks";
    // Ends a stalled move after 10 minutes instead of letting it use up the 4 hours; a change in
    // the sum restarts the count.
    if (secondsSince(lastChange) > 600)
      throw std::runtime_error("archive: no reading moved for 10 minutes (" + state + ")");
    // With >= the wait also ends if the blocks hold more than was stored; the verdict below asks
    // for equality and then fails.
    return archived >= stored;
  });
  const double moveSeconds = secondsSince(moveStart);
  // This server process is new, so its whole CPU time is the move's cost, start-up included. The
  // database ran before, so its figure needs the starting value taken off.
  const double serverCpu = cpuSeconds(server->pid());
  const double dbCpu = cpuSeconds(dbPid) - dbCpuBefore;
  const long long rowsLeft = number(db, "SELECT count(*) FROM kiv.nodedata");
  const long long blocks = number(db, "SELECT count(*) FROM kiv.nodeblocks");
  const long long counted = number(db, "SELECT SUM(readings) FROM kiv.nodeagg");
  // The finest chart level's buckets are 10 s wide.
  const long long fineLevels =
      number(db, "SELECT count(*) FROM kiv.chartlevel WHERE width = 10000");
  // Three counts have to agree: no row left behind, as many readings in blocks as were stored, and
  // aggregates that still count them all once the rows are gone.
  section.verdicts.push_back(
      {"archive: every reading moved (rows left, readings in blocks, aggregates' count)",
       std::to_string(rowsLeft) + ", " + std::to_string(archived) + ", " + std::to_string(counted),
       rowsLeft == 0 && archived == stored && counted == stored});
  const std::vector<TableDisk> archivedDisk = measureDisk(db, datadir);

  progress("archive: the same first asks of charts from the blocks");
  const std::vector<ChartAnswer> fromBlocks = askCharts(s.serverPort, asks);
  // Comes after the asks, so their times show the tables as the move left them. The rebuild gives
  // back the file space of deleted rows, which the third set of disk figures shows.
  db.exec("OPTIMIZE TABLE kiv.nodedata, kiv.chartlevel");
  const std::vector<TableDisk> optimizedDisk = measureDisk(db, datadir);
  server.reset();

  // The tables.
  std::vector<std::vector<std::string>> diskRows;
  const auto addState = [&](const std::string& state, const std::vector<TableDisk>& disk) {
    diskRows.push_back(diskRow(state, "files", disk, &TableDisk::fileBytes, total));
    diskRows.push_back(diskRow(state, "used", disk, &TableDisk::usedBytes, total));
    diskRows.push_back(diskRow(state, "free", disk, &TableDisk::freeBytes, total));
  };
  addState("rows, summarised", rowsDisk);
  addState("archived", archivedDisk);
  addState("archived, then OPTIMIZE TABLE nodedata, chartlevel", optimizedDisk);
  const double rowsAllIn = allIn(rowsDisk, &TableDisk::fileBytes) / static_cast<double>(total);
  const double archivedAllIn =
      allIn(optimizedDisk, &TableDisk::fileBytes) / static_cast<double>(total);
  // 3 is the place of nodeblocks in kTables; a change of that order has to be followed here and in
  // the headings of the disk table.
  const double blocksOnly = optimizedDisk[3].usedBytes / static_cast<double>(total);
  section.verdicts.push_back(
      {"disk all in <= 16 B/reading, rows (files)", fixed(rowsAllIn, 1) + " B", rowsAllIn <= 16});
  // The same figure is held against two limits: 9.4 B would pass this one and fail the next.
  section.verdicts.push_back({"disk all in <= 16 B/reading, archived (files, after OPTIMIZE)",
                              fixed(archivedAllIn, 1) + " B", archivedAllIn <= 16});
  section.verdicts.push_back({"disk all in <= 7 B/reading, archived (files, after OPTIMIZE)",
                              fixed(archivedAllIn, 1) + " B", archivedAllIn <= 7});

  std::vector<std::vector<std::string>> chartRows;
  std::size_t same = 0;
  std::size_t failedAsks = 0;
  for (const std::string& kind : kinds) {
    std::vector<double> rowsMs, blocksMs;
    double rowsBytes = 0;
    std::size_t kindSame = 0, count = 0;
    for (std::size_t i = 0; i < asks.size(); ++i) {
      if (asks[i].kind != kind) continue;
      ++count;
      rowsMs.push_back(fromRows[i].ms);
      blocksMs.push_back(fromBlocks[i].ms);
      rowsBytes += static_cast<double>(fromRows[i].body.size());
      // One ask counts once, even when both of its answers failed.
      if (fromRows[i].status != 200 || fromBlocks[i].status != 200) ++failedAsks;
      // Two equal error bodies must not pass as a match, so the status is checked too.
      if (fromRows[i].status == 200 && fromRows[i].body == fromBlocks[i].body) ++kindSame;
    }
    same += kindSame;
    const double r50 = percentileOf(rowsMs, 0.5), r95 = percentileOf(rowsMs, 0.95);
    const double b50 = percentileOf(blocksMs, 0.5), b95 = percentileOf(blocksMs, 0.95);
    // Bytes over asks over 1024 give KiB a reply. count is at least 20 for each kind, so the
    // division holds.
    chartRows.push_back({kind, std::to_string(count), fixed(rowsBytes / count / 1024, 0),
                         fixed(r50, 1), fixed(r95, 1), fixed(b50, 1), fixed(b95, 1),
                         ratio(b50, r50), ratio(b95, r95),
                         std::to_string(kindSame) + " / " + std::to_string(count)});
  }
  section.verdicts.push_back({"archive: charts from blocks = charts from rows",
                              std::to_string(same) + " / " + std::to_string(asks.size()) +
                                  " identical, " + std::to_string(failedAsks) + " not 200",
                              same == asks.size() && failedAsks == 0});

  // Turns CPU seconds into µs per reading: with 10 million stored it is 0.1, so 50 s of CPU come
  // to 5 µs a reading.
  const double micros = 1e6 / static_cast<double>(stored > 0 ? stored : 1);
  // The rates and the readings per block use counts read back from the database, not the planned
  // total; 1 takes the place of 0 blocks to keep that division defined.
  section.markdown =
      std::to_string(total) + " readings of the workload (" + std::to_string(kWorkloadNodes) +
      " nodes, one reading a second each with up to 0.2 s of jitter, two-decimal values with "
      "slow drift and noise), posted by 8 clients in batches of 1,000 with their own times "
      "(every node's 10 seconds; a batch takes consecutive ids from a random start), starting "
      "at midnight UTC three days ago: " +
      fixed(loadSeconds, 0) + " s, " + fixed(static_cast<double>(stored) / loadSeconds, 0) +
      " readings/s, " + std::to_string(load.count(200)) + " of " + std::to_string(batches) +
      " batches answered 200; the chart levels held every reading " + fixed(summarisedSeconds, 0) +
      " s after the load began. Then the server again with archiveAfterDays=1 until every "
      "reading was in a block.\n\n"
      "Bytes per reading, by table: \"files\" is the size of the table's .ibd file (InnoDB "
      "keeps a file's size after deletes until OPTIMIZE TABLE), \"used\" is information_schema "
      "DATA_LENGTH + INDEX_LENGTH after ANALYZE TABLE (the pages in use), \"free\" its "
      "DATA_FREE (space of the file that InnoDB holds free for later rows):\n\n" +
      markdownTable({"state", "measure", "nodedata", "chartlevel", "nodeagg", "nodeblocks",
                     "all in", "all in MiB"},
                    diskRows) +
      "\nThe blocks alone (used): " + fixed(blocksOnly, 2) + " B a reading, " +
      std::to_string(blocks) + " blocks, " +
      fixed(static_cast<double>(archived) / static_cast<double>(blocks > 0 ? blocks : 1), 0) +
      " readings a block; " + std::to_string(fineLevels) +
      " chart summaries of 10 s left.\n\nThe move (the keeper of the restarted server, start to "
      "last block):\n\n" +
      markdownTable({"readings moved", "wall s", "readings/s", "server CPU s", "database CPU s",
                     "server CPU µs/reading", "database CPU µs/reading"},
                    {{std::to_string(archived), fixed(moveSeconds, 1),
                      fixed(static_cast<double>(archived) / moveSeconds, 0), fixed(serverCpu, 1),
                      fixed(dbCpu, 1), fixed(serverCpu * micros, 2), fixed(dbCpu * micros, 2)}}) +
      "\nFirst asks of /GetSeries (lumen, one client, every ask a node and range of its own, "
      "milliseconds from request to the last byte): the same asks from the rows (before the "
      "move) and from the blocks (after it, on the restarted server), answers compared byte "
      "for byte:\n\n" +
      markdownTable({"range", "asks", "KiB a reply", "rows p50 ms", "rows p95 ms", "blocks p50 ms",
                     "blocks p95 ms", "blocks/rows p50", "blocks/rows p95", "identical"},
                    chartRows);
  return section;
}
