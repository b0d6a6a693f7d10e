// Many threads at once on everything that threads share: the pool (borrow,
// give back, growth, reopening after the database went away), the worker
// threads, the setup-file lock, the console lines, and, through the real
// server, the registration lock. These run in the sanitizer builds too.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support.h"
#include "tools.h"
#include "traffic.h"
#include "util/workers.h"
#include "yoursql.h"

namespace {

using namespace testing_support;

// A pool on the test database; the texts outlive it.
struct TestPool {
  // Members are initialised in the order they are declared, so db has to stay above pool, whose
  // initialiser reads it.
  const Database& db = database();
  SQLconnectPool pool{db.host.c_str(), db.port.c_str(), db.user.c_str(), db.password.c_str(),
                      "kiv"};
};

// Runs body(t) for t = 0 to count - 1, each on a thread of its own, and returns once all have
// ended. The threads share the one body by reference, so whatever it captures by reference is
// shared too and needs a lock or an atomic; t is copied into each thread because the loop goes on
// changing it.
template <typename Body>
void onThreads(int count, Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) threads.emplace_back([&body, t] { body(t); });
  for (std::thread& t : threads) t.join();
}

// Each borrowed connection is put in `held` for as long as it is leased. A failed insert means
// that another thread holds the same pointer at that moment, which counts in `twice`.
TEST(PoolUnderThreads, NoConnectionIsEverHeldTwiceAndAllComeBack) {
  TestPool p;
  std::mutex heldLock;
  std::set<MYSQL*> held;
  std::set<unsigned long> sessions;
  std::atomic<int> twice{0}, failed{0};
  onThreads(32, [&](int) {
    for (int i = 0; i < 100; ++i) {
      // The lease lives for one round of the loop and ends after the erase at the bottom. That
      // order matters: if the connection went back first, the next borrower could insert it before
      // it was erased and be counted as a second holder.
      ConnectionLease lease(p.pool, isbusy);
      {
        const std::lock_guard<std::mutex> hold(heldLock);
        if (!held.insert(lease.get()).second) twice++;
      }
      // The session on the server side is this thread's alone as well.
      if (mysql_query(lease.get(), "SELECT CONNECTION_ID()") != 0) {
        failed++;
      } else if (MYSQL_RES* result = mysql_store_result(lease.get())) {
        MYSQL_ROW row = mysql_fetch_row(result);
        const std::lock_guard<std::mutex> hold(heldLock);
        if (row != nullptr) sessions.insert(std::stoul(row[0]));
        mysql_free_result(result);
      }
      const std::lock_guard<std::mutex> hold(heldLock);
      held.erase(lease.get());
    }
  });
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(p.pool.busyCount(), 0u);
  // Growth doubles the target and refills the idle stack to it.
  const int target = p.pool.targetSize();
  EXPECT_GE(target, 16);
  // A power of two shares no bit with the number below it: 32 & 31 is 0, while 24 & 23 is 16.
  EXPECT_EQ(target & (target - 1), 0) << target;
  EXPECT_GE(p.pool.idleCount(), static_cast<std::size_t>(target));
  // All connections are back by now, so there can be no more distinct server sessions than idle
  // connections. A connection that was quietly closed and opened again would add a session and
  // break this.
  EXPECT_LE(sessions.size(), p.pool.idleCount());
}

// Sixteen threads write and read while another thread stops the database after 500 ms, starts it
// again about 500 ms later and ends the run one second after that. The tables are emptied first
// because the last check counts every row.
TEST(PoolUnderThreads, WritesAcrossADatabaseRestartReopenConnections) {
  clearTables();
  TestPool p;
  std::atomic<bool> go{true};
  std::atomic<long> stored{0}, unavailable{0}, other{0};
  // The longest write: one that was in flight when the database died waits
  // for it to come back and then says whether it stored the reading.
  std::atomic<long> longestMs{0};
  std::thread restart([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stopDatabase(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    startDatabase();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    go = false;
  });
  onThreads(16, [&](int t) {
    for (int i = 0; go; ++i) {
      Record reading{{"receiveTime", std::to_string(1000 + i)},
                     {"Nodename", "R" + std::to_string(t)},
                     {"airPressure", "1"},
                     {"lumen", std::to_string(i)},
                     {"humidity", "2"}};
      const auto start = std::chrono::steady_clock::now();
      const StoreOutcome outcome = SQLWrite(p.pool, reading, isbusy);
      const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
      // Keeps the largest value without a lock. A failed exchange loads the current value into
      // `seen`, and the loop then compares again: with ms = 300 and seen = 200, if another thread
      // stores 400 first, `seen` becomes 400 and the loop ends without overwriting it.
      for (long seen = longestMs; ms > seen && !longestMs.compare_exchange_weak(seen, ms);) {
      }
      if (outcome.stored()) {
        stored++;
      } else if (outcome.kind == StoreOutcome::Kind::unavailable) {
        unavailable++;
      } else {
        other++;
      }
      // Reads on the same pool meanwhile.
      std::string times, values;
      SQLGetData(p.pool, "lumen", "R" + std::to_string(t), times, values, isbusy);
    }
  });
  // The writers stop only once `go` is false, which is the last thing this thread does, so the
  // join hardly waits.
  restart.join();
  EXPECT_EQ(other, 0);
  // Guards against a run that proves nothing: either a write was refused, or one took at least 400
  // ms because it sat through the outage.
  EXPECT_TRUE(unavailable > 0 || longestMs >= 400)
      << "the restart was not seen: no write failed or waited through it";
  EXPECT_EQ(p.pool.busyCount(), 0u);
  // After the restart every connection that was used has been reopened.
  Record last{{"receiveTime", "1"},
              {"Nodename", "R"},
              {"airPressure", "1"},
              {"lumen", "1"},
              {"humidity", "1"}};
  EXPECT_TRUE(SQLWrite(p.pool, last, isbusy).stored());
  stored++;
  Direct db;
  // Equality covers both directions: a write reported as stored must have its row, and one
  // reported as unavailable must have left none.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata"), std::to_string(stored.load()));
}

TEST(WorkersUnderThreads, GrowForBlockedTasksUpToTheCeilingAndShrinkBack) {
  Workers workers(4, 40, std::chrono::milliseconds(200));
  std::mutex lock;
  std::condition_variable changed;
  int running = 0;
  bool release = false;
  std::atomic<int> done{0};
  for (int i = 0; i < 60; ++i) {
    workers.enqueue([&] {
      // The wait below gives the lock up while it sleeps, which is what lets the other tasks get
      // in and raise `running`.
      std::unique_lock<std::mutex> hold(lock);
      running++;
      changed.notify_all();
      changed.wait(hold, [&] { return release; });
      done++;
    });
  }
  {
    std::unique_lock<std::mutex> hold(lock);
    // 40 tasks run at once; the other 20 wait for a thread.
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return running == 40; }));
    EXPECT_EQ(workers.threadCount(), 40u);
    // Set under the lock, so no task can check the flag and then miss the wake-up. The 20 tasks
    // that start later find it true and do not wait.
    release = true;
    changed.notify_all();
  }
  // Polls for at most 200 * 20 ms = 4 s, until all tasks are done and the extra threads have ended
  // as well.
  for (int i = 0; i < 200 && (done < 60 || workers.threadCount() > 4); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(done, 60);
  EXPECT_EQ(workers.threadCount(), 4u);
  // Tasks queued from many threads at once all run; shutdown waits for them.
  std::atomic<int> ran{0};
  onThreads(8, [&](int) {
    for (int i = 0; i < 200; ++i) workers.enqueue([&] { ran++; });
  });
  workers.shutdown();
  // 8 threads with 200 tasks each make 1600; shutdown has to finish the queue before it returns
  // for this to hold.
  EXPECT_EQ(ran, 1600);
  workers.enqueue([&] { ran++; });
  EXPECT_EQ(ran, 1600) << "a task ran after shutdown";
}

TEST(SetupFileUnderThreads, HoldsExactlyOneWholeBody) {
  const std::string dir = makeTempDir();
  const std::string path = dir + "/config.txt";
  std::vector<std::string> bodies;
  // All bodies are 4116 bytes long (20 of text and 4096 of padding) and differ in the port and the
  // padding letter, 'a' to 'p'. A mix of two would have the right size, so the contents are
  // compared.
  for (int t = 0; t < 16; ++t)
    bodies.push_back("serverPort=" + std::to_string(8000 + t) +
                     "&pad=" + std::string(4096, 'a' + t));
  onThreads(16, [&](int t) {
    for (int i = 0; i < 20; ++i) writeSetupFile(path, bodies[t]);
  });
  const std::string content = readFile(path);
  // Whichever thread wrote last wins, so any one of the 16 bodies is accepted.
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), content), bodies.end())
      << "config.txt holds " << content.size() << " bytes of mixed bodies";
  EXPECT_EQ(readFile(path + ".new"), "") << "a temporary file was left";
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(ConsoleUnderThreads, LinesNeverInterleave) {
  const std::string dir = makeTempDir();
  const std::string path = dir + "/console.txt";
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  onThreads(16, [&](int t) {
    // Each thread writes a single letter 1000 times, so a torn or merged line shows as a wrong
    // length or as a second letter.
    const std::string line = std::string(1000, 'a' + t);
    for (int i = 0; i < 200; ++i) writeLine(out, line);
  });
  // Closing flushes what the stream still buffers; the file is read back only after that.
  std::fclose(out);
  std::istringstream lines(readFile(path));
  std::string line;
  int count = 0, broken = 0;
  while (std::getline(lines, line)) {
    count++;
    if (line.size() != 1000 || line.find_first_not_of(line[0]) != std::string::npos) broken++;
  }
  EXPECT_EQ(count, 16 * 200);
  EXPECT_EQ(broken, 0);
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(ServerUnderThreads, RegistrationsGetDistinctNamesAndLinesStayWhole) {
  clearTables();
  RunningServer server;
  std::atomic<int> success{0};
  onThreads(32, [&](int t) {
    httplib::Client cli("127.0.0.1", server.port);
    cli.set_read_timeout(30, 0);
    for (int i = 0; i < 4; ++i) {
      const auto bind = cli.Get(("/BindName?key=" + std::string(kDefaultBindKey)).c_str());
      if (bind && bind->body == "success") success++;
      cli.Post("/postData",
               "Nodename=T" + std::to_string(t) + "&airPressure=1&lumen=" + std::to_string(i) +
                   "&humidity=2",
               "application/x-www-form-urlencoded");
      cli.Post("/postSetup", configFor(std::to_string(t)) + "&pad=p" + std::string(2000, 'x'),
               "application/x-www-form-urlencoded");
      cli.Get("/GetstatusLeft");
    }
  });
  EXPECT_EQ(success, 128);
  Direct db;
  std::set<std::string> names, expected;
  for (const auto& row : db.rows("SELECT Nodename FROM kiv.nodestatus")) names.insert(row[0]);
  for (int i = 0; i < 128; ++i) expected.insert("ESP" + std::to_string(i));
  EXPECT_EQ(names, expected);
  // The set of names above would hide a name given out twice, so the rows are counted as well: 32
  // threads * 4 rounds = 128.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodestatus"), "128");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata"), "128");
  // Every body the server printed is one whole line.
  std::istringstream out(server.process->out());
  std::string line;
  int readings = 0;
  while (std::getline(out, line)) {
    if (line.rfind("Nodename=T", 0) == 0) {
      readings++;
      EXPECT_NE(line.find("&humidity=2"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(readings, 128);
  const std::string config = readFile(server.process->dir() + "/config.txt");
  bool whole = false;
  // The posted bodies differ only in the text configFor makes from t, so the file has to equal one
  // of these 32.
  for (int t = 0; t < 32; ++t)
    whole = whole || config == configFor(std::to_string(t)) + "&pad=p" + std::string(2000, 'x');
  EXPECT_TRUE(whole) << "config.txt is not one posted body: " << config.size() << " bytes";
  // Signal 0 delivers nothing; kill only reports whether the process still exists.
  EXPECT_EQ(::kill(server.process->pid(), 0), 0) << "the server ended";
}

}  // namespace
