/*
 * Gives the tests their database access, a server to run as a child process, and drivers for the
 * summary and archive steps. Settings flow from environment variables into database(), which the
 * default Direct connection, configFor, the stop and start helpers and PoolFixture read.
 * ServerProcess writes its input files into a new folder, forks, and from then on tracks the child
 * through pid_, where -1 means there is nothing left to signal or reap. Most helpers record a test
 * failure and carry on, so a caller may still get an empty or partial result after something went
 * wrong.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mysqld_error.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "charts/archive.h"
#include "charts/summaries.h"

namespace testing_support {

namespace {

// An unset variable and an empty one both come back as "", so callers need just one check.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string dbScript() { return env("KIV_SOURCE_DIR") + "/scripts/db"; }

}  // namespace

// The settings are read on the first call and kept for the life of the test process; later changes
// to the environment have no effect.
const Database& database() {
  static const Database db = [] {
    Database d;
    d.port = env("KIV_TEST_DB_PORT");
    d.user = env("KIV_TEST_DB_USER");
    d.password = env("KIV_TEST_DB_PASSWORD");
    d.dir = env("KIV_TEST_DB_DIR");
    return d;
  }();
  // This check is outside the initialiser, so it runs on each call and every test that needs the
  // database fails, not just the first. The throw is needed because ADD_FAILURE records a failure
  // without ending the test.
  if (db.port.empty() || db.user.empty() || env("KIV_SOURCE_DIR").empty()) {
    ADD_FAILURE() << "No test database: run the tests through scripts/test, which "
                     "starts one and exports KIV_TEST_DB_PORT and friends.";
    throw std::runtime_error("no test database");
  }
  return db;
}

Direct::Direct() : conn_(mysql_init(nullptr)) {
  const Database& db = database();
  if (mysql_real_connect(conn_, db.host.c_str(), db.user.c_str(), db.password.c_str(), "kiv",
                         static_cast<unsigned int>(std::stoi(db.port)), nullptr, 0) == nullptr) {
    ADD_FAILURE() << "cannot connect to the test database: " << mysql_error(conn_);
  }
}

Direct::Direct(int port, const std::string& user, const std::string& password)
    : conn_(mysql_init(nullptr)) {
  // A numeric address makes the client library use TCP; with "localhost" it would take the Unix
  // socket and ignore the port.
  if (mysql_real_connect(conn_, "127.0.0.1", user.c_str(), password.c_str(), "kiv",
                         static_cast<unsigned int>(port), nullptr, 0) == nullptr) {
    ADD_FAILURE() << "cannot connect to the database on " << port << ": " << mysql_error(conn_);
  }
}

Direct::~Direct() { mysql_close(conn_); }

void Direct::exec(const std::string& sql) {
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << sql << ": " << mysql_error(conn_);
    return;
  }
  // A result set must be taken off the connection before the next statement, or that one fails as
  // out of sync. Statements without a result set give null here.
  MYSQL_RES* result = mysql_store_result(conn_);
  if (result != nullptr) mysql_free_result(result);
}

std::vector<std::vector<std::string>> Direct::rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << sql << ": " << mysql_error(conn_);
    return out;
  }
  MYSQL_RES* result = mysql_store_result(conn_);
  // Null for a statement that returns no rows by nature, such as an INSERT; the caller then gets
  // an empty list.
  if (result == nullptr) return out;
  const unsigned int n = mysql_num_fields(result);
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    std::vector<std::string> values;
    // Lengths come from the library because binary columns may hold zero bytes, which would cut a
    // plain C string short. SQL NULL and the stored text "NULL" look the same afterwards.
    for (unsigned int i = 0; i < n; ++i)
      values.push_back(row[i] == nullptr ? "NULL" : std::string(row[i], lengths[i]));
    out.push_back(values);
  }
  mysql_free_result(result);
  return out;
}

// Returns "" when the statement failed or matched no row, which a caller can't tell from an empty
// first field.
std::string Direct::scalar(const std::string& sql) {
  const auto all = rows(sql);
  return all.empty() || all[0].empty() ? std::string() : all[0][0];
}

void clearTables() {
  Direct db;
  // Each delete stands alone (autocommit), so one that loses a deadlock or a
  // lock wait against a server still writing (a batch, the chart-level
  // keeper, a server of the test before that is still stopping) is rolled
  // back whole and can simply run again.
  const auto clear = [&db](const std::string& sql) {
    // Queries go through the raw handle because exec() would record a failure on the first
    // deadlock. The waits grow from 50 ms to 450 ms, 2250 ms in all, before the tenth and last
    // attempt; any other error fails at once.
    for (int attempt = 1;; ++attempt) {
      if (mysql_real_query(db.handle(), sql.data(), sql.size()) == 0) return;
      const unsigned int code = mysql_errno(db.handle());
      if ((code != ER_LOCK_DEADLOCK && code != ER_LOCK_WAIT_TIMEOUT) || attempt == 10) {
        ADD_FAILURE() << sql << ": " << mysql_error(db.handle());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
    }
  };
  clear("DELETE FROM kiv.nodedata");
  clear("DELETE FROM kiv.nodestatus");
  // The aggregates and chart levels that the deletes left at zero.
  clear("DELETE FROM kiv.nodeagg");
  clear("DELETE FROM kiv.chartlevel");
  clear("DELETE FROM kiv.nodeblocks");
}

void stopDatabase(bool hard) {
  const std::string command =
      dbScript() + (hard ? " kill " : " stop ") + "'" + database().dir + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Uses the same folder and port as before, so the settings cached in database() stay valid after a
// restart.
void startDatabase() {
  const std::string command = dbScript() + " start '" + database().dir + "' " + database().port;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

int freePort() {
  // Below the ephemeral range (as scripts/common.sh's free_port), so that no
  // client connection of this or another test can take the port as its own
  // end between this choice and the server's bind.
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> range(20000, 31999);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = range(pick);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Binding to every local address also detects a port taken on just one of them. The socket
    // never listens or connects, so closing it frees the port at once; nothing reserves it
    // afterwards.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  ADD_FAILURE() << "no free port below the ephemeral range";
  return 0;
}

std::string makeTempDir() {
  std::string pattern = "/tmp/kiv-case.XXXXXX";
  // mkdtemp replaces the X's inside the string itself, so pattern then holds the real name.
  // Removing the folder is left to the caller.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string configFor(const std::string& serverPort) {
  const Database& db = database();
  return "serverPort=" + serverPort + "&SQLserverip=" + db.host + "&SQLserverPort=" + db.port +
         "&username=" + db.user + "&password=" + db.password;
}

ServerProcess::ServerProcess(const std::string& config, const std::string& stdinText,
                             std::uint64_t addressSpaceBytes, std::uint64_t descriptorsSoft,
                             std::uint64_t descriptorsHard)
    : dir_(makeTempDir()) {
  // Both files must exist before the fork, since the child opens stdin.txt straight away and the
  // server may read its config as soon as it starts.
  writeFile(dir_ + "/config.txt", config);
  writeFile(dir_ + "/stdin.txt", stdinText);
  const std::string binary = env("KIV_SERVER_BIN");
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child leaves through _exit so that it doesn't run the test program's exit handlers or
    // flush its copied buffers. Code 127 means the folder or the executable failed, 126 that a
    // limit was refused. The binary's path is used after this chdir, so a relative one would be
    // looked up in the new folder.
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    const int in = ::open("stdin.txt", O_RDONLY);
    const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Limits set here survive the exec and leave the test process untouched. Soft and hard are
    // equal, so an unprivileged server can't raise its cap.
    if (addressSpaceBytes != 0) {
      const rlimit cap{addressSpaceBytes, addressSpaceBytes};
      if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(126);
    }
    // With a soft limit of 0 the hard one is ignored and the inherited limits stay. A soft limit
    // above the hard one is refused, and the child ends with 126.
    if (descriptorsSoft != 0) {
      const rlimit descriptors{descriptorsSoft, descriptorsHard};
      if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) ::_exit(126);
    }
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

ServerProcess::~ServerProcess() {
  // The server has to be gone before its folder is. Read out() and err() while this object still
  // lives.
  kill();
  std::system(("rm -rf '" + dir_ + "'").c_str());
}

bool ServerProcess::waitUntilListening(int port, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checking the child first reports a server that died at startup without waiting for the
    // time-out. This reaps it and drops its exit code, so a later waitForExit returns -1.
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Polls, so that the time limit holds. After a -1, pid() tells the cases apart: still positive
// after a time-out, -1 when a signal ended the process or it was already reaped.
int ServerProcess::waitForExit(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void ServerProcess::kill() {
  // The guard matters beyond repeated calls: signalling pid -1 would reach every process this user
  // may signal, and 0 the test's own process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

int ServerProcess::stop(int signal, int timeoutMs) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  return waitForExit(timeoutMs);
}

std::string ServerProcess::out() const { return readFile(dir_ + "/stdout.txt"); }
std::string ServerProcess::err() const { return readFile(dir_ + "/stderr.txt"); }

RunningServer::RunningServer() : port(freePort()) {
  process = std::make_unique<ServerProcess>(configFor(std::to_string(port)));
  if (!process->waitUntilListening(port)) {
    ADD_FAILURE() << "the server did not come up; its output:\n"
                  << process->out() << process->err();
  }
}

void loadReadings(const std::string& node, long firstId, std::int64_t start, long count,
                  std::int64_t stepMs) {
  // With firstId 100, start 0 and the default step, seq 1 gives id 101 at time 1, seq 6 gives
  // 50006 and seq 7 gives 60000; times keep rising while the step exceeds 6 ms. The cast is needed
  // because seq is unsigned and 1 - 300 would be out of range. Dividing by 7e0 forces floating
  // point.
  Direct().exec(
      "INSERT INTO kiv.nodedata (id, receiveTime, Nodename, airPressure, lumen, humidity) "
      "SELECT " +
      std::to_string(firstId) + " + seq, " + std::to_string(start) + " + (seq - 1) * " +
      std::to_string(stepMs) + " + seq MOD 7, " + hexLiteral(node) +
      ", 1000 + (seq MOD 2011) / 100, CAST(seq MOD 977 AS SIGNED) - 300, seq / 7e0 FROM seq_1_to_" +
      std::to_string(count));
}

// Ordering by id as well fixes the order of readings with equal times, so two results can be
// compared row by row.
std::vector<std::vector<std::string>> allReadings(const std::string& node) {
  return Direct().rows(
      "SELECT receiveTime, id, airPressure, lumen, humidity FROM kiv.allreadings WHERE Nodename "
      "= " +
      hexLiteral(node) + " ORDER BY receiveTime, id");
}

namespace {

std::int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The rows survive the rename. clearTables() fails while this object lives, because it deletes
// from kiv.nodeblocks, so let it go out of scope before the next test's setup.
WithoutBlocksTable::WithoutBlocksTable() {
  Direct().exec("RENAME TABLE kiv.nodeblocks TO kiv.nodeblocks_away");
}

WithoutBlocksTable::~WithoutBlocksTable() {
  Direct().exec("RENAME TABLE kiv.nodeblocks_away TO kiv.nodeblocks");
}

void summariseReadings(SQLconnectPool& pool) {
  // Taken once, so that every round judges the readings against the same moment.
  const std::int64_t now = wallClockMs();
  for (int round = 0; round < 1000; ++round) {
    const long steps = summariseAll(pool, now, 20000, 1000);
    if (steps == 0) return;
    if (steps < 0) {
      ADD_FAILURE() << "the chart levels could not be written";
      return;
    }
  }
  ADD_FAILURE() << "the keeper did not finish";
}

long archiveOldReadings(SQLconnectPool& pool, std::int64_t afterMs) {
  const std::int64_t now = wallClockMs();
  summariseReadings(pool);
  long moved = 0;
  for (int round = 0; round < 1000; ++round) {
    // Starts from zero each round because it is added to the running total below.
    std::size_t readings = 0;
    const long steps = archiveAll(pool, now, afterMs, 1000, nullptr, &readings);
    EXPECT_GE(steps, 0) << "the archive's move failed";
    if (steps <= 0) break;
    moved += static_cast<long>(readings);
  }
  return moved;
}

void PoolFixture::SetUp() {
  clearTables();
  const auto& db = database();
  host_ = db.host;
  port_ = db.port;
  user_ = db.user;
  password_ = db.password;
}

void PoolFixture::TearDown() {
  ::testing::internal::CaptureStdout();
  // Destroyed here rather than with the fixture, so that what the pool prints on release falls
  // inside the capture.
  pool_.reset();
  ::testing::internal::GetCapturedStdout();
}

SQLconnectPool& PoolFixture::pool() {
  if (!pool_)
    pool_ = std::make_unique<SQLconnectPool>(host_.c_str(), port_.c_str(), user_.c_str(),
                                             password_.c_str(), "kiv");
  return *pool_;
}

// Call this before the first pool(), which builds the pool from port_ once and then keeps
// returning it. The change lasts for one test, as SetUp fills the settings again.
void PoolFixture::useUnreachableDatabase() { port_ = std::to_string(freePort()); }

}  // namespace testing_support
