// The database's own limit: the server's statements run straight through the
// MySQL C API, without HTTP, and the data the benchmark loads.
//
// Thread safety: a DirectConnection is used by one thread at a time; the
// run functions start their own threads and return when they have ended.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <string>
#include <vector>

struct DbAccount {
  std::string host = "127.0.0.1";
  unsigned int port = 0;
  std::string user;
  std::string password;
};

// One connection to the schema kiv with the server's character set (GBK).
class DirectConnection {
 public:
  // Throws std::runtime_error with the client library's message when the
  // connect fails.
  explicit DirectConnection(const DbAccount& account);
  ~DirectConnection();
  DirectConnection(const DirectConnection&) = delete;
  DirectConnection& operator=(const DirectConnection&) = delete;

  // Runs `sql` and discards any rows. Throws std::runtime_error when it
  // fails.
  void exec(const std::string& sql);
  // Runs `sql` and returns the first field of the first row ("" when none).
  // Throws std::runtime_error when it fails.
  std::string scalar(const std::string& sql);
  // Runs `sql`, reads every row and returns how many there were; -1 when it
  // fails.
  long long drain(const std::string& sql);

  MYSQL* handle() { return conn_; }

 private:
  MYSQL* conn_;
};

// Returns the process id of the database `account` reaches (from its pid
// file, so on this machine only); 0 when the file cannot be read. Throws
// std::runtime_error when the connect fails.
int databasePid(const DbAccount& account);

// What a timed loop of statements saw.
struct DirectRun {
  std::uint64_t completed = 0;
  std::uint64_t failures = 0;
  double seconds = 0;
  std::vector<std::uint32_t> latencyMicros;
  double perSecond() const;
  // Adds the counts, time and latencies of a later run.
  void add(const DirectRun& later);
};

// Inserts readings into kiv.nodedata with the server's single-row INSERT,
// prepared once per thread and executed repeatedly, from `threads` threads
// each with its own connection, until `maxCount` rows in all or `maxSeconds`.
DirectRun directInserts(const DbAccount& account, int threads, std::uint64_t maxCount,
                        double maxSeconds);

// Runs the chart's SELECT for `node` and `quantity` (prepared once, executed
// repeatedly, every row fetched) on one connection; `rows` gets the row
// count of the last run.
DirectRun directChart(const DbAccount& account, const std::string& node,
                      const std::string& quantity, std::uint64_t maxCount, double maxSeconds,
                      std::uint64_t& rows);

// Runs the seven statements of the left status report, each result read
// whole, on one connection.
DirectRun directStatusLeft(const DbAccount& account, std::uint64_t maxCount, double maxSeconds);

// Appends `count` readings of `node`, one per millisecond, ending now.
void loadNodeReadings(DirectConnection& db, const std::string& node, std::uint64_t count);

// Appends readings spread evenly over the nodes ESP0 .. ESP<nodes-1> until
// the table holds `total` rows of those nodes; returns the rows added.
std::uint64_t growReadings(DirectConnection& db, int nodes, std::uint64_t total);
