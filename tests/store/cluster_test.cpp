// The parts of running on a database cluster that one database shows
// already: the SQLfailover list and its start-up check, the pool moving to a
// fallback server and back (a second private MariaDB server as the first
// choice), registration names settled by the database's unique key, lock
// wait time-outs tried again, and the guarded key of an old nodestatus.
#include "store/cluster.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "support.h"
#include "tools.h"
#include "traffic.h"

namespace {

using namespace testing_support;

// One list text, whether it is accepted, and the addresses expected from it in the order written.
struct ListCase {
  const char* text;
  bool valid;
  std::vector<DatabaseAddress> addresses;
};

TEST(FailoverList, ReadsHostPortPairsAndRefusesAnythingElse) {
  const std::vector<ListCase> cases = {
      {"127.0.0.1/3307", true, {{"127.0.0.1", 3307}}},
      {"db-2.example/3306;db_3/1", true, {{"db-2.example", 3306}, {"db_3", 1}}},
      {"a/65535;b/2;c/3", true, {{"a", 65535}, {"b", 2}, {"c", 3}}},
      {"", false, {}},
      {"127.0.0.1", false, {}},
      {"127.0.0.1/", false, {}},
      {"/3306", false, {}},
      {"h/0", false, {}},
      {"h/65536", false, {}},
      {"h/123456", false, {}},
      {"h/33a", false, {}},
      {"h/-1", false, {}},
      {"h/3306;", false, {}},
      {";h/3306", false, {}},
      {"h/3306;;g/3307", false, {}},
      {"h/3306/1", false, {}},
      {"h%20/3306", false, {}},
      {"h/3306|g/3307", false, {}},
  };
  for (const ListCase& c : cases) {
    EXPECT_EQ(isFailoverList(c.text), c.valid) << c.text;
    // A refused list must give no addresses at all, not its good part: "h/3306;" yields none,
    // although its first pair is valid.
    const std::vector<DatabaseAddress> read = failoverOf({{"SQLfailover", c.text}});
    EXPECT_TRUE(read == c.addresses) << c.text;
  }
  // Without the setting there are simply no fallbacks.
  EXPECT_TRUE(failoverOf({{"serverPort", "8080"}}).empty());
}

TEST(FailoverList, AServerWithABadListSaysSoAtStartAndDoesNotServe) {
  const int port = freePort();
  // The first pair is valid and only the "x" after it is not, so one bad entry is enough to refuse
  // the whole list.
  ServerProcess server(configFor(std::to_string(port)) + "&SQLfailover=127.0.0.1/3306;x");
  EXPECT_EQ(server.waitForExit(15000), 0);
  // The whole output is compared, so nothing else may be printed. The exit status is 0 even though
  // the server refused to start.
  EXPECT_EQ(server.out(),
            "[error]errormessage:SQLfailover should be host/port pairs separated by ;\n");
}

// KIV_SOURCE_DIR must be set in the environment, as a std::string cannot be built from the null
// that getenv gives otherwise.
std::string dbScript() { return std::string(std::getenv("KIV_SOURCE_DIR")) + "/scripts/db"; }

// Gives 0 only when the command ran and succeeded. For a pipeline the shell reports the last
// command's status.
int run(const std::string& command) { return std::system(command.c_str()); }

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A second private database server with the schema and the test account,
// stopped and removed at the end.
class SecondDatabase {
 public:
  // Starts the server, loads the schema and creates the account, stopping at the first step that
  // fails. A constructor cannot use ASSERT, so the test has to check ok() itself. The account has
  // the same name and password as on the shared test database, because the server under test uses
  // one login for its first database and its fallbacks.
  SecondDatabase() : dir_(makeTempDir()), port_(freePort()) {
    const std::string sql = dbScript() + " sql '" + dir_ + "'";
    ok_ = run(dbScript() + " start '" + dir_ + "' " + std::to_string(port_)) == 0 &&
          run(sql + " < '" + std::getenv("KIV_SOURCE_DIR") + "/sql/schema.sql'") == 0 &&
          run("echo \"CREATE USER '" + database().user + "'@'127.0.0.1' IDENTIFIED BY '" +
              database().password + "'; GRANT ALL ON kiv.* TO '" + database().user +
              "'@'127.0.0.1';\" | " + sql) == 0;
  }
  ~SecondDatabase() {
    run(dbScript() + " stop '" + dir_ + "'");
    run("rm -rf '" + dir_ + "'");
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // The directory stays, so start() brings back the same database on the same port, with its
  // schema and account.
  void stop() { ASSERT_EQ(run(dbScript() + " kill '" + dir_ + "'"), 0); }
  void start() { ASSERT_EQ(run(dbScript() + " start '" + dir_ + "' " + std::to_string(port_)), 0); }

 private:
  std::string dir_;
  int port_;
  bool ok_ = false;
};

// A request without any response counts as 0, which no HTTP status uses, so it shows up in a tally
// as a failure of its own.
int statusOf(httplib::Client& cli, const char* path) {
  const auto res = cli.Get(path);
  return res ? res->status : 0;
}

TEST(Failover, ThePoolMovesToTheFallbackWithinTwoSecondsAndBackWithOneLineEach) {
  clearTables();
  SecondDatabase first;
  ASSERT_TRUE(first.ok());
  const int port = freePort();
  const Database& fallback = database();
  // The private database is the first choice and the shared test database the fallback, so only
  // the private one has to be stopped.
  ServerProcess server("serverPort=" + std::to_string(port) +
                       "&SQLserverip=127.0.0.1&SQLserverPort=" + std::to_string(first.port()) +
                       "&username=" + fallback.user + "&password=" + fallback.password +
                       "&SQLfailover=127.0.0.1/" + fallback.port);
  ASSERT_TRUE(server.waitUntilListening(port)) << server.out();
  httplib::Client cli("127.0.0.1", port);
  // A request may wait while the pool changes servers; the long time-out keeps the client from
  // giving up first.
  cli.set_read_timeout(20, 0);
  ASSERT_EQ(statusOf(cli, "/NewName"), 200);
  // Before the failure all links must go to the first server, otherwise the later counts would not
  // show a move.
  EXPECT_GT(connectionsTo(server.pid(), first.port()), 0);
  EXPECT_EQ(connectionsTo(server.pid(), std::stoi(fallback.port)), 0);

  first.stop();
  // The clock starts once stop() has returned, so the time taken to kill the server is not
  // counted.
  const std::int64_t down = nowMs();
  std::int64_t firstOk = -1;
  Tally tally;
  // The two routes take turns, so both kinds of request meet the failure. Only the first 200 sets
  // the time compared with the bound.
  for (int i = 0; i < 40; ++i) {
    const int status = statusOf(cli, i % 2 == 0 ? "/NewName" : "/GetNodeNameList");
    tally.add(status);
    if (status == 200 && firstOk < 0) firstOk = nowMs();
  }
  ASSERT_GE(firstOk, 0) << tally.text();
  // Wall-clock bounds hold for the plain build; a sanitizer build is slower.
  if (!sanitized()) {
    EXPECT_LE(firstOk - down, 2000);
  }
  // Not one request may fail: those caught by the loss of the server have to be answered through
  // the fallback.
  EXPECT_EQ(tally.count(200), 40) << tally.text();
  EXPECT_GT(connectionsTo(server.pid(), std::stoi(fallback.port)), 0);
  // This prefix begins the line about leaving as well as the one about returning, so a count of 1
  // holds only until the server goes back.
  const std::string away = "[Server log]database 127.0.0.1:" + std::to_string(first.port());
  EXPECT_EQ(countOf(server.out(), away), 1u) << server.out();
  EXPECT_EQ(countOf(server.out(), "connections go to 127.0.0.1:" + fallback.port), 1u)
      << server.out();

  first.start();
  const std::int64_t up = nowMs();
  const std::string back = away + " is ready again, connections go back to it";
  // Requests go on during the wait, so the way back is tested under traffic as well. The 10 s
  // limit only ends a hopeless wait; the tighter bound is checked afterwards.
  while (server.out().find(back) == std::string::npos && nowMs() - up < 10000) {
    EXPECT_EQ(statusOf(cli, "/NewName"), 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!sanitized()) {
    EXPECT_LE(nowMs() - up, 3000) << server.out();
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(statusOf(cli, "/NewName"), 200);
  EXPECT_GT(connectionsTo(server.pid(), first.port()), 0);
  // Links to the fallback are opened anew on the first server when they
  // are next borrowed; the ten requests above used at least the first.
  EXPECT_EQ(countOf(server.out(), back), 1u) << server.out();
  // Counts every line about a database: one for the move away and one for the return, so a pool
  // switching back and forth would fail here.
  EXPECT_EQ(countOf(server.out(), "[Server log]database"), 2u) << server.out();
}

TEST(Failover, AServerWhoseFirstDatabaseIsDownAtStartStartsOnTheFallbackAndMovesBack) {
  clearTables();
  SecondDatabase first;
  ASSERT_TRUE(first.ok());
  // Stopped only after its set-up, so that it has the schema and account when it is started again
  // below.
  first.stop();
  const int port = freePort();
  const Database& fallback = database();
  const std::string settings =
      "serverPort=" + std::to_string(port) +
      "&SQLserverip=127.0.0.1&SQLserverPort=" + std::to_string(first.port()) +
      "&username=" + fallback.user + "&password=" + fallback.password;
  {
    // Without fallbacks the start-up check refuses, as it always has.
    ServerProcess alone(settings);
    EXPECT_EQ(alone.waitForExit(15000), 0);
    EXPECT_EQ(alone.out(), "[error]errormessage:database connect error\n");
  }
  ServerProcess server(settings + "&SQLfailover=127.0.0.1/" + fallback.port);
  ASSERT_TRUE(server.waitUntilListening(port)) << server.out();
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(20, 0);
  EXPECT_EQ(statusOf(cli, "/NewName"), 200);
  EXPECT_EQ(statusOf(cli, "/GetNodeNameList"), 200);
  EXPECT_GT(connectionsTo(server.pid(), std::stoi(fallback.port)), 0);
  const std::string away = "[Server log]database 127.0.0.1:" + std::to_string(first.port());
  EXPECT_EQ(countOf(server.out(),
                    away + " unavailable, connections go to 127.0.0.1:" + fallback.port + "\n"),
            1u)
      << server.out();

  first.start();
  const std::string back = away + " is ready again, connections go back to it";
  const std::int64_t up = nowMs();
  // No requests are sent while waiting, unlike in the test above, so the server has to notice the
  // return without traffic.
  while (server.out().find(back) == std::string::npos && nowMs() - up < 10000)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(statusOf(cli, "/NewName"), 200);
  EXPECT_GT(connectionsTo(server.pid(), first.port()), 0);
  EXPECT_EQ(countOf(server.out(), "[Server log]database"), 2u) << server.out();
}

// Clears the tables before and after each test: rows left by others would change which name comes
// next, and these rows must not reach later tests.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override { clearTables(); }
  void TearDown() override { clearTables(); }
  std::set<std::string> names() {
    std::set<std::string> out;
    for (const auto& row : direct_.rows("SELECT Nodename FROM kiv.nodestatus")) out.insert(row[0]);
    return out;
  }
  Direct direct_;
};

TEST_F(Registration, ANameTakenAlreadyIsSkippedForTheNextFreeOne) {
  // An old table with a gap: three rows, so the count names ESP3, which is
  // taken.
  direct_.exec("INSERT INTO kiv.nodestatus VALUES ('ESP0', 1), ('ESP1', 2), ('ESP3', 3)");
  RunningServer server;
  httplib::Client cli("127.0.0.1", server.port);
  const std::string bind = "/BindName?key=" + std::string(kDefaultBindKey);
  // The first round finds ESP3 taken and settles on ESP4. The table then holds four rows, so the
  // second round begins at ESP4, finds it taken and gets ESP5.
  for (int i = 0; i < 2; ++i) {
    const auto res = cli.Get(bind);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "success");
  }
  EXPECT_EQ(names(), (std::set<std::string>{"ESP0", "ESP1", "ESP3", "ESP4", "ESP5"}));
}

// Runs `sql` as the test database's root, through its socket.
void asRoot(const std::string& sql) {
  // The statement stands inside double quotes in a shell command, so it must not contain double
  // quotes, backticks or dollar signs.
  ASSERT_EQ(run("echo \"" + sql + "\" | " + dbScript() + " sql '" + database().dir + "'"), 0)
      << sql;
}

// Sets the database's lock wait time-out to one second for the test.
struct LockWaitTimeout {
  explicit LockWaitTimeout(Direct& db) {
    // Read before the change and kept as text, since it is only pasted back into a statement.
    saved_ = db.scalar("SELECT @@GLOBAL.innodb_lock_wait_timeout");
    asRoot("SET GLOBAL innodb_lock_wait_timeout = 1");
  }
  ~LockWaitTimeout() { asRoot("SET GLOBAL innodb_lock_wait_timeout = " + saved_); }
  std::string saved_;
};

TEST_F(Registration, ALockWaitTimeOutIsTriedAgainInsteadOfReportedAsUnavailable) {
  // Has to come before the server: a changed global value applies only to connections opened after
  // it, and the server's would otherwise keep the long wait.
  LockWaitTimeout shortWait(direct_);
  // The server's links take the one-second wait when they open.
  RunningServer server;
  // Another writer holds the name ESP0 in an open transaction and gives it
  // up after 1.5 s: the first insert waits 1 s and gets 1205.
  Direct blocker;
  blocker.exec("START TRANSACTION");
  // The row is not committed, but it already locks its key, so another insert of ESP0 waits for
  // this transaction instead of failing as a duplicate at once.
  blocker.exec("INSERT INTO kiv.nodestatus VALUES ('ESP0', 7)");
  // From here until the join only this thread uses `blocker`. The rollback at 1.5 s falls after
  // the first time-out at 1 s and within the second attempt's wait, so that attempt can succeed.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    blocker.exec("ROLLBACK");
  });
  httplib::Client cli("127.0.0.1", server.port);
  cli.set_read_timeout(20, 0);
  const auto res = cli.Get("/BindName?key=" + std::string(kDefaultBindKey));
  // Joined before any ASSERT can return, because destroying a thread that is still joinable ends
  // the whole program.
  release.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "success");
  // The blocker's row was rolled back, so this ESP0 is the server's own: the time-out made it try
  // the same name again rather than move on to ESP1.
  EXPECT_EQ(names(), std::set<std::string>{"ESP0"});
}

TEST(Schema, AnOldNodestatusGetsItsKeyOnlyWhenNoNameIsStoredTwice) {
  Direct db;
  // Errors are sent to the standard output too, so that the pipe below catches whatever the load
  // prints.
  const std::string load = dbScript() + " sql '" + database().dir + "' < '" +
                           std::getenv("KIV_SOURCE_DIR") + "/sql/schema.sql' 2>&1";
  const auto hasKey = [&] {
    return db.scalar(
               "SELECT count(*) FROM information_schema.statistics WHERE table_schema = "
               "'kiv' AND table_name = 'nodestatus' AND index_name = 'PRIMARY'") != "0";
  };
  // Replaces the table by one without a key. The test has to end with the key in place again, as
  // other tests use the same database.
  db.exec("DROP TABLE kiv.nodestatus");
  db.exec(
      "CREATE TABLE kiv.nodestatus (Nodename VARBINARY(64) NOT NULL, createTime BIGINT "
      "NOT NULL) ENGINE = InnoDB");
  // Three rows but only one repeated name, which is why the message below speaks of 1.
  db.exec("INSERT INTO kiv.nodestatus VALUES ('ESP0', 1), ('ESP0', 2), ('ESP1', 3)");

  std::string said;
  {
    FILE* out = ::popen(load.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) said += buffer;
    // Duplicates are reported but are not an error: the load must still succeed.
    EXPECT_EQ(::pclose(out), 0) << said;
  }
  EXPECT_NE(said.find("kiv.nodestatus holds 1 names stored twice; left without its key"),
            std::string::npos)
      << said;
  EXPECT_FALSE(hasKey());
  // The schema must not settle the duplicates by deleting rows; that choice is left to whoever
  // runs it.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodestatus"), "3");

  db.exec("DELETE FROM kiv.nodestatus WHERE Nodename = 'ESP0' AND createTime = 2");
  // Redirections apply from left to right: the errors already follow the original output when the
  // standard output goes to /dev/null, so they still appear in the test's log.
  EXPECT_EQ(run(load + " >/dev/null"), 0);
  EXPECT_TRUE(hasKey());
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodestatus"), "2");
  // Loading it again changes nothing.
  EXPECT_EQ(run(load + " >/dev/null"), 0);
  EXPECT_TRUE(hasKey());
  // Only the rows go; the table stays with its key for the tests that follow.
  db.exec("DELETE FROM kiv.nodestatus");
}

}  // namespace
