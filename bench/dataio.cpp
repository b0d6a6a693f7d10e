/*
 * Benchmarks batched uploads, exports and the retention purge of a server, the first two against
 * the same work done directly on the database. Each of the three public functions fills the
 * readings table, starts servers, runs its load and returns a BenchSection with a Markdown table
 * and pass or fail verdicts. They share the table kiv.nodedata and empty it at their start and
 * end, so they must not run at the same time on one database. The helpers are paired: batchRequest
 * with directBatches, and exportOnce with rawSelect, so that both sides of a ratio handle the same
 * kind of data.
 */
#include "dataio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "load.h"
#include "serverproc.h"
#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;

// Clock is the steady clock, so a change of the system time does not distort a measurement.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The values of the n-th reading, as the load generator's "/postData" varies
// them.
struct Values {
  std::string node, airPressure, lumen, humidity;
};
// Depends on n alone, so HTTP batches and direct INSERTs carry the same values. Reading 50 gives
// ESP2, pressure 993, lumen 450 and humidity 48. The ranges are ESP0 to ESP15, 990 to 1036, 100 to
// 899 and 20 to 80.
Values valuesOf(std::uint64_t n) {
  return {"ESP" + std::to_string(n % 16), std::to_string(990 + n % 47),
          std::to_string(100 + (n * 7) % 800), std::to_string(20 + (n * 3) % 61)};
}

// Batch n holds the readings n * size up to n * size + size - 1, one per line: batch 3 of size 10
// holds 30 to 39. Consecutive batches therefore neither overlap nor leave gaps.
std::string batchRequest(int port, std::uint64_t n, int size, bool keepAlive) {
  std::string body;
  // The longest line these values can give is 54 bytes, so 64 per reading lets the body grow
  // without reallocating.
  body.reserve(static_cast<std::size_t>(size) * 64);
  for (int i = 0; i < size; ++i) {
    const Values v = valuesOf(n * static_cast<std::uint64_t>(size) + static_cast<unsigned>(i));
    body += "Nodename=" + v.node + "&airPressure=" + v.airPressure + "&lumen=" + v.lumen +
            "&humidity=" + v.humidity + "\n";
  }
  // HTTP/1.1 keeps connections open by default, so a header is needed just for closing.
  // Content-Length is taken from the finished body and must match it to the byte.
  return "POST /postBatch HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         (keepAlive ? "" : "Connection: close\r\n") +
         "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// The database's own multi-row INSERT of `size` readings (random ids, as the
// server gives them), from `threads` connections for `seconds`.
DirectRun directBatches(const DbAccount& account, int threads, int size, double seconds) {
  // One slot per thread, sized up front, so the workers write their results without a lock.
  std::vector<DirectRun> runs(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  // All threads share one deadline. It is tested before each statement, so one already begun runs
  // to its end and the run may last slightly longer.
  const auto deadline = start + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      DirectConnection db(account);
      std::mt19937_64 ids(std::random_device{}());
      DirectRun& run = runs[static_cast<std::size_t>(t)];
      // Thread t takes every `threads`-th batch: with 8 threads, thread 3 sends batches 3, 11, 19
      // and so on, and no two threads send the same one.
      for (std::uint64_t n = static_cast<std::uint64_t>(t); Clock::now() < deadline;
           n += static_cast<std::uint64_t>(threads)) {
        // One receive time for the whole statement, shared by all rows of the batch.
        const std::string now = std::to_string(wallMs());
        std::string sql =
            "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity, id) "
            "VALUES ";
        for (int i = 0; i < size; ++i) {
          const Values v =
              valuesOf(n * static_cast<std::uint64_t>(size) + static_cast<unsigned>(i));
          if (i > 0) sql += ',';
          // The shift leaves 62 bits, which fit a signed 64-bit column, and the | 1 rules out an
          // id of 0.
          sql += "(" + now + ",'" + v.node + "','" + v.airPressure + "','" + v.lumen + "','" +
                 v.humidity + "'," + std::to_string((ids() >> 2) | 1) + ")";
        }
        // The clock starts after the SQL text is built, so the latency is that of the statement
        // alone.
        const auto begin = Clock::now();
        try {
          db.exec(sql);
        } catch (const std::exception&) {
          // A failed statement counts as a failure, adds no latency, and the thread goes on with
          // its next batch.
          ++run.failures;
          continue;
        }
        ++run.completed;
        run.latencyMicros.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count()));
      }
    });
  }
  for (std::thread& w : workers) w.join();
  DirectRun all;
  for (const DirectRun& r : runs) all.add(r);
  // The threads ran side by side, so the elapsed time since the common start replaces whatever the
  // merge left in `seconds`.
  all.seconds = secondsSince(start);
  return all;
}

// Gathers the settings common to all HTTP runs here. The caller still has to set `request`, which
// differs per benchmark.
LoadPlan plan(const DataioBenchSetup& s, int port, int clients, double seconds) {
  LoadPlan p;
  p.port = port;
  p.clients = clients;
  p.keepAlive = true;
  // Set far beyond what a slice of a few seconds can reach, so that the time limit ends the run.
  p.maxRequests = 50000000;
  p.maxSeconds = seconds;
  p.timeoutMs = 10000;
  p.threads = s.loadThreads;
  return p;
}

// Empties the whole table, whoever wrote the rows. The connection is a temporary and is gone when
// the statement ends.
void truncateReadings(const DbAccount& account) {
  DirectConnection(account).exec("TRUNCATE TABLE kiv.nodedata");
}

}  // namespace

// Compares /postBatch with direct multi-row INSERTs for each pair of client count and batch size,
// then compares the largest batches with single readings sent to /postData. One server process
// serves all the cases.
BenchSection batchBench(const DataioBenchSetup& s) {
  BenchSection section;
  section.title = "Batched uploads (/postBatch)";
  const int rounds = s.quick ? 2 : 3;
  const double slice = 1.0;
  ServerUnderTest server(s.serverBinary, s.config, s.serverPort);
  std::vector<std::vector<std::string>> rows;
  double batch1000At8 = 0;
  for (const int clients : {1, 8}) {
    for (const int size : {1, 10, 100, 1000}) {
      // Each case starts on an empty table, so a later one does not pay for the rows of those
      // before it.
      truncateReadings(s.bench);
      progress("batches of " + std::to_string(size) + " at " + std::to_string(clients) +
               " clients against the direct multi-row INSERT, in turns");
      LoadResult http;
      DirectRun raw;
      LoadPlan p = plan(s, s.serverPort, clients, slice);
      const int port = s.serverPort;
      // Port and size are captured by value; n is the number of the batch, not of the reading.
      p.request = [port, size](std::uint64_t n, bool keep) {
        return batchRequest(port, n, size, keep);
      };
      // Both sides alternate in short slices, so a slow spell of the machine is likely to touch
      // both.
      for (int round = 0; round < rounds; ++round) {
        http.add(runLoad(p));
        raw.add(directBatches(s.bench, clients, size, slice));
      }
      // A reply 200 stands for a whole batch: 500 replies to batches of 100 in 2 s make 25000
      // readings/s.
      const double httpRate = http.count(200) * static_cast<double>(size) / http.seconds;
      // perSecond() counts statements here, so it is multiplied by the batch size to give
      // readings.
      const double rawRate = raw.perSecond() * size;
      const LatencySummary httpLatency = summarize(http.latencyMicros);
      const LatencySummary rawLatency = summarize(raw.latencyMicros);
      // Kept for the comparison with /postData after the loops.
      if (clients == 8 && size == 1000) batch1000At8 = httpRate;
      rows.push_back({std::to_string(clients), std::to_string(size), fixed(httpRate, 0),
                      fixed(httpLatency.p99Ms, 1), std::to_string(http.non200() + http.failures),
                      fixed(rawRate, 0), fixed(rawLatency.p99Ms, 1), ratio(httpRate, rawRate)});
      // When the direct side completed nothing the quotient is 0, so the verdict fails instead of
      // dividing by zero.
      const double q = rawRate > 0 ? httpRate / rawRate : 0;
      section.verdicts.push_back({"batch of " + std::to_string(size) + " at " +
                                      std::to_string(clients) + " clients >= 0.8x raw INSERT",
                                  fixed(q, 2), q >= 0.8});
    }
  }
  truncateReadings(s.bench);
  progress("/postData at 8 clients, one reading a request");
  LoadResult single;
  LoadPlan p = plan(s, s.serverPort, 8, slice);
  const int port = s.serverPort;
  p.request = [port](std::uint64_t n, bool keep) { return readingRequest(port, n, keep); };
  for (int round = 0; round < rounds; ++round) single.add(runLoad(p));
  // One reading per request, so here the replies 200 are the readings.
  const double singleRate = single.count(200) / single.seconds;
  truncateReadings(s.bench);
  section.markdown =
      markdownTable({"clients", "readings a batch", "server readings/s", "server p99 ms", "non-200",
                     "raw INSERT readings/s", "raw p99 ms", "server/raw"},
                    rows) +
      "\n/postData at 8 clients: " + fixed(singleRate, 0) +
      " readings/s; batches of 1000 at 8 clients: " + ratio(batch1000At8, singleRate) +
      " times that.\n";
  const double factor = singleRate > 0 ? batch1000At8 / singleRate : 0;
  section.verdicts.push_back({"batches of 1000 at 8 clients >= 10x /postData at 8 clients",
                              fixed(factor, 1), factor >= 10});
  return section;
}

namespace {

// The outcome of one export, over HTTP or directly. `complete` tells a full result from one that
// broke off, whose rows and bytes cover just the part received.
struct ExportRun {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
  bool complete = false;
};

// Reads a chunked "/export" reply to the end, counting its lines (less the
// CSV header).
ExportRun exportOnce(int port, const std::string& target) {
  ExportRun run;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const auto start = Clock::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return run;
  }
  const std::string request = getRequest(port, target, false);
  // A send that takes less than the whole request counts as failed; the run goes back with zero
  // rows and `complete` false.
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return run;
  }
  // A state machine over each received buffer, so that the client copies
  // nothing: the head, then per chunk its size line, its data (lines
  // counted in place) and its CR LF.
  enum class State { head, size, data, end } state = State::head;
  // Outlives a single buffer, because a head or size line may be split between two receives.
  std::string text;  // the head's or a size line's bytes so far
  std::size_t chunkLeft = 0;
  std::uint64_t lines = 0;
  // Reused for every receive, so the client's memory does not grow with the export.
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // Reading goes on until the server closes the connection or an error occurs. Whether the reply
    // was whole is told by `complete`, not by the end of this loop.
    if (n <= 0) break;
    // Counts all bytes received, so the head and the chunk framing are included.
    run.bytes += static_cast<std::uint64_t>(n);
    const char* at = buffer.data();
    const char* const stop = at + n;
    while (at < stop) {
      if (state == State::data) {
        // A chunk may be larger than what has arrived: of 100000 bytes with 65536 at hand, 65536
        // are taken and 34464 stay in chunkLeft for the next buffer. A smaller chunk leaves bytes
        // behind it for the states that follow.
        const std::size_t take =
            std::min<std::size_t>(chunkLeft, static_cast<std::size_t>(stop - at));
        lines += static_cast<std::uint64_t>(std::count(at, at + take, '\n'));
        at += take;
        chunkLeft -= take;
        if (chunkLeft == 0) state = State::end;
        continue;
      }
      // Outside the data, bytes are taken singly, so the end of a head or size line is seen at its
      // last byte and no chunk data slips into `text`.
      text += *at++;
      if (state == State::head && text.size() >= 4 &&
          text.compare(text.size() - 4, 4, "\r\n\r\n") == 0) {
        state = State::size;
        text.clear();
      } else if (state == State::end && text == "\r\n") {
        // The CR LF after a chunk's data belongs to the framing; it must be consumed before the
        // next size line can be read.
        state = State::size;
        text.clear();
      } else if (state == State::size && text.size() >= 2 &&
                 text.compare(text.size() - 2, 2, "\r\n") == 0) {
        // Chunk sizes are hexadecimal: "1f4" means 500 bytes. std::stoul stops at the CR, and
        // throws if the line does not begin with a number.
        chunkLeft = std::stoul(text, nullptr, 16);
        text.clear();
        // A chunk of size 0 ends a chunked body, so this is the one place where the run becomes
        // complete.
        if (chunkLeft == 0) {
          run.complete = true;
          state = State::end;
        } else {
          state = State::data;
        }
      }
    }
  }
  ::close(fd);
  run.seconds = secondsSince(start);
  // 200001 lines are 200000 rows below the header. The test keeps an empty reply at 0, where the
  // unsigned subtraction would wrap round.
  run.rows = lines > 0 ? lines - 1 : 0;
  return run;
}

// Runs `sql` and reads its rows one by one as they come (no whole result in
// memory), as a client of the database streams an export.
ExportRun rawSelect(const DbAccount& account, const std::string& sql) {
  ExportRun run;
  DirectConnection db(account);
  const auto start = Clock::now();
  if (mysql_real_query(db.handle(), sql.data(), sql.size()) != 0)
    throw std::runtime_error(sql + ": " + mysql_error(db.handle()));
  // mysql_use_result leaves the rows on the server and fetches them one at a time. All of them
  // must be read before the connection can run another statement.
  MYSQL_RES* result = mysql_use_result(db.handle());
  if (result == nullptr) throw std::runtime_error(sql + ": no result");
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    const unsigned int fields = mysql_num_fields(result);
    // Adds one byte per field that is not NULL, as a separator would take; a NULL field adds
    // nothing.
    for (unsigned int i = 0; i < fields; ++i) run.bytes += lengths[i] + (row[i] ? 1 : 0);
    ++run.rows;
  }
  // mysql_fetch_row returns null at the end of the rows and also on an error, and the error number
  // tells them apart.
  run.complete = mysql_errno(db.handle()) == 0;
  mysql_free_result(result);
  run.seconds = secondsSince(start);
  return run;
}

std::string rate(const ExportRun& r) {
  return fixed(r.seconds > 0 ? static_cast<double>(r.rows) / r.seconds : 0, 0);
}

}  // namespace

// Times two exports against the same SELECT on the database: one node's readings over several
// rounds, then a single pass over a larger table of many nodes. The second part also checks the
// server's memory use.
BenchSection exportBench(const DataioBenchSetup& s) {
  BenchSection section;
  section.title = "Export (/export)";
  const std::uint64_t small = s.quick ? 200000 : 1000000;
  const std::uint64_t large = s.quick ? 2000000 : 10000000;
  const int rounds = s.quick ? 2 : 3;
  truncateReadings(s.bench);
  {
    // The inner block closes this connection before the server under test is started.
    DirectConnection db(s.bench);
    progress("export: loading " + std::to_string(small) + " readings of one node");
    growReadings(db, 1, small);
  }
  std::vector<std::vector<std::string>> rows;
  {
    ServerUnderTest server(s.serverBinary, s.config, s.serverPort);
    ExportRun http, raw;
    for (int round = 0; round < rounds; ++round) {
      progress("export: one node's " + std::to_string(small) + " readings, server then raw");
      // The SELECT below asks for the same node in a fixed order, so the database has comparable
      // work on both sides.
      const ExportRun h = exportOnce(s.serverPort, "/export?Nodename=ESP0");
      const ExportRun r =
          rawSelect(s.bench,
                    "SELECT receiveTime, id, airPressure, lumen, humidity FROM "
                    "kiv.nodedata WHERE Nodename = 'ESP0' ORDER BY receiveTime, id");
      // An export that broke off or lost rows would look fast, so it ends the benchmark instead of
      // entering the ratio.
      if (!h.complete || h.rows != small) throw std::runtime_error("export incomplete");
      http.rows += h.rows;
      http.seconds += h.seconds;
      http.bytes += h.bytes;
      raw.rows += r.rows;
      raw.seconds += r.seconds;
    }
    // Rows and seconds are summed first, so each round weighs by its duration: 2000000 rows in 4 s
    // against 2000000 in 5 s gives 1.25.
    const double q = (static_cast<double>(http.rows) / http.seconds) /
                     (static_cast<double>(raw.rows) / raw.seconds);
    // http.bytes is the sum of all rounds, hence the division by `rounds` to show the size of one
    // export.
    rows.push_back({"one node, " + std::to_string(small), rate(http), rate(raw), fixed(q, 2),
                    fixed(static_cast<double>(http.bytes) / rounds / 1048576.0, 1),
                    fixed(static_cast<double>(server.statusField("VmHWM")) / 1024.0, 1)});
    section.verdicts.push_back(
        {"export of " + std::to_string(small) + " >= 0.8x raw SELECT", fixed(q, 2), q >= 0.8});
  }
  {
    DirectConnection db(s.bench);
    progress("export: growing to " + std::to_string(large) + " readings of 100 nodes");
    // The table was not emptied after the first part, so the readings loaded there are still in
    // it.
    growReadings(db, 100, large);
  }
  {
    // A new process, because VmHWM is the peak since a process started and would otherwise include
    // the first part.
    ServerUnderTest server(s.serverBinary, s.config, s.serverPort);
    // Read before any request, as the resting size to set beside the peak.
    const long restKib = server.statusField("VmRSS");
    progress("export: every node's " + std::to_string(large) + " readings, server then raw");
    const ExportRun h = exportOnce(s.serverPort, "/export");
    // Linux reports this in KiB. It is read straight after the export, before the direct SELECT
    // runs.
    const long peakKib = server.statusField("VmHWM");
    const ExportRun r = rawSelect(s.bench,
                                  "SELECT Nodename, receiveTime, id, airPressure, lumen, humidity "
                                  "FROM kiv.nodedata ORDER BY Nodename, receiveTime, id");
    // Compared with the rows the direct SELECT found in the same table, not with the planned
    // number.
    if (!h.complete || h.rows != r.rows) throw std::runtime_error("export incomplete");
    const double q =
        (static_cast<double>(h.rows) / h.seconds) / (static_cast<double>(r.rows) / r.seconds);
    rows.push_back({"every node, " + std::to_string(h.rows), rate(h), rate(r), fixed(q, 2),
                    fixed(static_cast<double>(h.bytes) / 1048576.0, 1),
                    fixed(static_cast<double>(peakKib) / 1024.0, 1) + " (at rest " +
                        fixed(static_cast<double>(restKib) / 1024.0, 1) + ")"});
    // Both sides are in KiB, so the limit is 64 * 1024 = 65536. The verdict passes just below it
    // and fails at exactly 64 MiB.
    section.verdicts.push_back({"server peak RSS < 64 MiB exporting " + std::to_string(h.rows),
                                fixed(static_cast<double>(peakKib) / 1024.0, 1) + " MiB",
                                peakKib < 64 * 1024});
  }
  truncateReadings(s.bench);
  section.markdown = markdownTable({"export", "server rows/s", "raw SELECT rows/s", "server/raw",
                                    "MiB sent (CSV)", "server peak RSS MiB"},
                                   rows);
  return section;
}

// Measures how /postData fares while a second server with keepDays=1 works on the same table. Each
// round runs the load alone first and then with that server up, and counts how many old readings
// went away.
BenchSection purgeBench(const DataioBenchSetup& s) {
  BenchSection section;
  section.title = "Retention purge (keepDays)";
  const std::uint64_t old = s.quick ? 1000000 : 10000000;
  const int rounds = s.quick ? 2 : 3;
  const double slice = s.quick ? 2.0 : 4.0;
  truncateReadings(s.bench);
  {
    DirectConnection db(s.bench);
    progress("purge: loading " + std::to_string(old) + " readings three days old");
    // Three days back in milliseconds. The rows spread over one millisecond per hundred, about 100
    // s for 10000000 rows, so all of them stay well past the one day that keepDays allows.
    const std::int64_t base = wallMs() - 3LL * 86400000;
    // Loads 500000 rows per statement, which keeps each transaction bounded: 1000000 rows take two
    // statements.
    for (std::uint64_t from = 0; from < old; from += 500000) {
      // The last step is cut at `old`. MariaDB's sequence tables include both ends, hence the to -
      // 1 in the name: the first step reads seq_0_to_499999.
      const std::uint64_t to = std::min(old, from + 500000);
      db.exec(
          "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
          "SELECT " +
          std::to_string(base) +
          " + seq DIV 100, CONCAT('OLD', seq % 100), 1000, 300, 40 FROM kiv.seq_" +
          std::to_string(from) + "_to_" + std::to_string(to - 1));
    }
  }
  // This server takes the load in both halves of every round and runs with the unchanged
  // configuration.
  ServerUnderTest ingest(s.serverBinary, s.config, s.serverPort);
  const int purgePort = freeLoopbackPort();
  std::string purgeConfig = s.config;
  const std::string portKey = "serverPort=" + std::to_string(s.serverPort);
  // The second server differs in its port and in keepDays. Without the port key in the text
  // nothing could be replaced, and both would be given the same port, so that case throws.
  const std::size_t at = purgeConfig.find(portKey);
  if (at == std::string::npos) throw std::runtime_error("no serverPort in the config");
  purgeConfig.replace(at, portKey.size(), "serverPort=" + std::to_string(purgePort));
  purgeConfig += "&keepDays=1";

  LoadPlan p = plan(s, s.serverPort, 8, slice);
  const int port = s.serverPort;
  p.request = [port](std::uint64_t n, bool keep) { return readingRequest(port, n, keep); };
  LoadResult without, with;
  double purgeSeconds = 0;
  std::uint64_t deleted = 0;
  // The load posts names starting with ESP, so counting names that start with OLD leaves the new
  // readings out.
  auto oldCount = [&s] {
    return std::stoull(DirectConnection(s.bench).scalar(
        "SELECT count(*) FROM kiv.nodedata WHERE Nodename LIKE 'OLD%'"));
  };
  for (int round = 0; round < rounds; ++round) {
    progress("purge: /postData at 8 clients without, then with the purge");
    without.add(runLoad(p));
    // Counted after the run without the purge, so the difference belongs to the second server's
    // time alone.
    const std::uint64_t before = oldCount();
    {
      // Lives just for this block, so its lifetime is over before the second count is taken.
      ServerUnderTest purger(s.serverBinary, purgeConfig, purgePort);
      const auto start = Clock::now();
      with.add(runLoad(p));
      purgeSeconds += secondsSince(start);
    }
    // Nothing adds OLD rows after the loading, so the count cannot rise and the unsigned
    // difference does not wrap. A fall from 1000000 to 700000 adds 300000.
    deleted += before - oldCount();
  }
  const LatencySummary a = summarize(without.latencyMicros);
  const LatencySummary b = summarize(with.latencyMicros);
  section.markdown =
      markdownTable(
          {"8 clients /postData", "req/s", "p50 ms", "p99 ms", "max ms", "non-200"},
          {{"without purge", fixed(without.perSecond(), 0), fixed(a.p50Ms, 2), fixed(a.p99Ms, 2),
            fixed(a.maxMs, 1), std::to_string(without.non200() + without.failures)},
           {"during purge", fixed(with.perSecond(), 0), fixed(b.p50Ms, 2), fixed(b.p99Ms, 2),
            fixed(b.maxMs, 1), std::to_string(with.non200() + with.failures)}}) +
      "\nOld readings at the start: " + std::to_string(old) +
      "; deleted while measured: " + std::to_string(deleted) + " in " + fixed(purgeSeconds, 1) +
      " s (" + fixed(purgeSeconds > 0 ? static_cast<double>(deleted) / purgeSeconds : 0, 0) +
      " readings/s); p99 during/without: " + ratio(b.p99Ms, a.p99Ms) + ".\n";
  // Guards the comparison: if nothing was deleted, the figures for "during purge" would say
  // nothing about a purge.
  section.verdicts.push_back(
      {"purge deletes readings while measured", std::to_string(deleted), deleted > 0});
  truncateReadings(s.bench);
  return section;
}
