// Test support: the private database that scripts/test starts, and the
// server executable run as a child process in a folder of its own.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"
#include "yoursql.h"

namespace testing_support {

// The database settings that scripts/test exports. Fails the calling test
// with a clear message when they are missing.
struct Database {
  std::string host = "127.0.0.1";
  std::string port;
  std::string user;
  std::string password;
  std::string dir;
};
const Database& database();

// A direct connection to the test database, for checking and preparing rows.
class Direct {
 public:
  Direct();
  // A connection to another database server (a cluster node, say).
  Direct(int port, const std::string& user, const std::string& password);
  ~Direct();
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;
  // Runs a statement; fails the test when it fails.
  void exec(const std::string& sql);
  // Returns every row, each field as text ("NULL" for SQL NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql);
  // Returns the first field of the first row.
  std::string scalar(const std::string& sql);
  MYSQL* handle() { return conn_; }

 private:
  MYSQL* conn_;
};

// Empties the tables (readings, registrations, aggregates, chart levels).
void clearTables();

// Stores `count` readings of `node` through SQL (the triggers count them),
// one every `stepMs` from `start` on plus 0-6 ms, with the ids after
// `firstId`: two-place decimals (airPressure), whole numbers (lumen) and
// values of 17 digits (humidity), the kinds that the archive's blocks keep
// apart. Fails the calling test when the insert failed.
void loadReadings(const std::string& node, long firstId, std::int64_t start, long count,
                  std::int64_t stepMs = 10000);

// Every stored reading of `node`, rows and archived alike (the view
// kiv.allreadings), oldest first: receiveTime, id and the three values as
// the database's texts.
std::vector<std::vector<std::string>> allReadings(const std::string& node);

// While it lives, the database's schema is one from before the archive:
// kiv.nodeblocks is renamed away (and the view kiv.allreadings, which reads
// it, cannot be read); its destructor puts the table back.
class WithoutBlocksTable {
 public:
  WithoutBlocksTable();
  ~WithoutBlocksTable();
  WithoutBlocksTable(const WithoutBlocksTable&) = delete;
  WithoutBlocksTable& operator=(const WithoutBlocksTable&) = delete;
};

// Summarises every node's readings in the chart levels (and the marked
// changes again) until the keeper has nothing left to do, as the server's
// keeper does. Fails the calling test when the database failed.
void summariseReadings(SQLconnectPool& pool);

// Summarises every node's readings in the chart levels and then moves every
// UTC day of them that ended `afterMs` or more before now into the
// archive's blocks, as the server's keeper does with archiveAfterDays set
// (nodes with values too large for the exact sums stay rows). Returns the
// readings moved; fails the calling test when the database failed.
long archiveOldReadings(SQLconnectPool& pool, std::int64_t afterMs = 0);

// Stops the test database (cleanly, or with SIGKILL) and starts it again.
void stopDatabase(bool hard = false);
void startDatabase();

// Returns a TCP port on 127.0.0.1 that nothing listens on right now.
int freePort();

// Makes a new empty folder under the system's temporary folder.
std::string makeTempDir();

// Returns the whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// The config.txt text for the test database and the given listening port.
std::string configFor(const std::string& serverPort);

// kiv-server started in its own folder with a given config.txt. Standard
// output and error go to files in that folder.
class ServerProcess {
 public:
  // Writes config.txt and starts the server; `stdinText` is its whole input.
  // Non-zero `descriptorsSoft` and `descriptorsHard` set its limit of open
  // descriptors (as `prlimit --nofile` does). A non-zero `addressSpaceBytes` caps the process's
  // address space (as `prlimit --as` does).
  explicit ServerProcess(const std::string& config, const std::string& stdinText = "",
                         std::uint64_t addressSpaceBytes = 0, std::uint64_t descriptorsSoft = 0,
                         std::uint64_t descriptorsHard = 0);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until the port accepts connections; false when the process ended
  // first or the time ran out.
  bool waitUntilListening(int port, int timeoutMs = 10000);
  // Waits for the process to end by itself; returns its exit code, or -1 on
  // a time-out or a signal.
  int waitForExit(int timeoutMs = 10000);
  // Stops the server with SIGTERM and reaps it.
  void kill();
  // Sends `signal` and waits for the process to end by itself; returns its
  // exit code, or -1 on a time-out (the process is then left running) or a
  // signal.
  int stop(int signal, int timeoutMs = 20000);

  std::string out() const;
  std::string err() const;
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// A log sink that keeps the lines it is handed, for reading what a module
// printed.
class MemoryLog : public LogSink {
 public:
  void line(const std::string& text) override {
    const std::lock_guard<std::mutex> hold(lock_);
    text_ += text;
    text_ += '\n';
  }
  std::string text() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return text_;
  }

 private:
  mutable std::mutex lock_;
  std::string text_;
};

// A server on a free port, started and listening, for route tests.
struct RunningServer {
  RunningServer();
  int port;
  std::unique_ptr<ServerProcess> process;
};

// A pool on the test database (or on a port where nothing listens) for the
// tests of a fixture, opened on first use; the setting texts live as long as
// the pool, which keeps pointers to them. Every test starts with empty
// tables; the pool's release lines are kept off the test's output.
class PoolFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  SQLconnectPool& pool();

  // Points the pool at a port where no database listens.
  void useUnreachableDatabase();

  std::string host_, port_, user_, password_;
  std::unique_ptr<SQLconnectPool> pool_;
};

}  // namespace testing_support
