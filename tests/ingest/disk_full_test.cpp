// A full disk under the database, for real: a second private MariaDB whose
// data folder is a small tmpfs that the test mounts (root only; elsewhere
// the test is skipped and says why), and the real server on it. With the
// file system filled to the last byte, batches without a key, batches with
// a key and readings of /postData are posted until the database refuses
// them. Every 200 must mean stored exactly once, every refusal must say
// "not stored" and have stored nothing; once the disk is freed the refused
// requests are sent again and everything is stored exactly once, a keyed
// batch stored before is a repeat.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using testing_support::Direct;
using testing_support::ServerProcess;

constexpr const char* kUser = "kivfull";
constexpr const char* kPassword = "full-disk-test";

std::string sourceDir() { return std::getenv("KIV_SOURCE_DIR"); }

int shell(const std::string& command) { return std::system(command.c_str()); }

// A MariaDB of its own with its data folder on a tmpfs of `megabytes`,
// provisioned with the schema and an account; stopped, unmounted and
// removed on destruction.
class DatabaseOnTmpfs {
 public:
  explicit DatabaseOnTmpfs(int megabytes)
      : dir_(testing_support::makeTempDir()), port_(testing_support::freePort()) {
    // The data folder is the tmpfs; the error log, the socket and the
    // temporary folder stay beside it on the ordinary disk.
    const std::string data = dir_ + "/db";
    if (::mkdir(data.c_str(), 0700) != 0 || ::mkdir(this->data().c_str(), 0700) != 0) return;
    const std::string options = "size=" + std::to_string(megabytes) + "m";
    if (::mount("tmpfs", this->data().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs (") + std::strerror(errno) + "): needs root";
      return;
    }
    mounted_ = true;
    const std::string db = "'" + sourceDir() + "/scripts/db'";
    if (!start()) return;
    testing_support::writeFile(dir_ + "/account.sql",
                               std::string("CREATE USER '") + kUser +
                                   "'@'127.0.0.1' IDENTIFIED BY '" + kPassword +
                                   "';\nGRANT ALL ON kiv.* TO '" + kUser + "'@'127.0.0.1';\n");
    if (shell(db + " sql '" + data + "' <'" + sourceDir() + "/sql/schema.sql'") != 0 ||
        shell(db + " sql '" + data + "' <'" + dir_ + "/account.sql'") != 0) {
      why_ = "the schema or the account could not be made";
      return;
    }
    ready_ = true;
  }
  ~DatabaseOnTmpfs() {
    const std::string data = dir_ + "/db";
    if (::testing::Test::HasFailure()) {
      std::cout << "the database's error log, its end:\n" << std::flush;
      shell("grep -v -e \"is full\" -e preallocating '" + data +
            "/error.log' | tail -n 90 | cut -c1-300");
    }
    if (started_) shell("'" + sourceDir() + "/scripts/db' stop '" + data + "'");
    if (mounted_) ::umount2(this->data().c_str(), MNT_DETACH);
    shell("rm -rf '" + dir_ + "'");
  }
  DatabaseOnTmpfs(const DatabaseOnTmpfs&) = delete;
  DatabaseOnTmpfs& operator=(const DatabaseOnTmpfs&) = delete;

  // Starts the database (again, after it ended: it recovers); false, with
  // the reason in why(), when it does not come up.
  bool start() {
    // A small redo log and buffer pool, so that the data folder fits.
    const std::string args =
        "KIV_DB_ARGS='--innodb-log-file-size=8M --innodb-buffer-pool-size=24M' ";
    if (shell(args + "'" + sourceDir() + "/scripts/db' start '" + dir_ + "/db' " +
              std::to_string(port_) + " >'" + dir_ + "/start.log' 2>&1") != 0) {
      why_ = "the database did not start: " + testing_support::readFile(dir_ + "/start.log");
      return false;
    }
    started_ = true;
    return true;
  }
  // The process of a database that ended itself may still be writing its
  // last words: it is ended for good first.
  bool restart() {
    shell("'" + sourceDir() + "/scripts/db' kill '" + dir_ + "/db'");
    return start();
  }

  bool ready() const { return ready_; }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  std::string data() const { return dir_ + "/db/data"; }
  std::string filler() const { return dir_ + "/db/data/filler"; }
  std::string config(int serverPort) const {
    return "serverPort=" + std::to_string(serverPort) +
           "&SQLserverip=127.0.0.1&SQLserverPort=" + std::to_string(port_) + "&username=" + kUser +
           "&password=" + kPassword;
  }

 private:
  std::string dir_;
  int port_;
  bool mounted_ = false, started_ = false, ready_ = false;
  std::string why_;
};

// Fills the file system of `path` to the last byte; returns the bytes written.
long long fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return -1;
  const std::vector<char> block(1 << 16, 'x');
  long long written = 0;
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n <= 0) break;
      written += n;
    }
  }
  ::close(fd);
  return written;
}

struct Post {
  std::string kind;
  std::string path;
  std::string body;
  int lines = 0;
  int firstLumen = 0;
  int status = 0;
  std::string reply;
  bool repeat = false;
};

Post makePost(int number) {
  Post p;
  p.firstLumen = number * 1000;
  switch (number % 3) {
    case 0:
      p.kind = "batch without a key";
      p.path = "/postBatch";
      p.lines = 200;
      break;
    case 1:
      p.kind = "batch with a key";
      p.path = "/postBatch?batch=full-" + std::to_string(number);
      p.lines = 200;
      break;
    default:
      p.kind = "/postData";
      p.path = "/postData";
      p.lines = 1;
  }
  for (int i = 0; i < p.lines; ++i) {
    p.body += "Nodename=F&airPressure=1013&lumen=" + std::to_string(p.firstLumen + i) +
              "&humidity=40" + (p.lines > 1 ? "\n" : "");
  }
  return p;
}

void send(int port, Post& p) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  const auto res = c.Post(p.path.c_str(), p.body, "text/plain");
  p.status = res ? res->status : -1;
  p.reply = res ? res->body : "no reply";
  p.repeat = res && res->has_header("X-Batch-Repeat");
}

// How many readings of the post the database holds, and how many of them
// are distinct.
std::string storedOf(Direct& db, const Post& p) {
  return db.scalar(
      "SELECT CONCAT(COUNT(*), ' ', COUNT(DISTINCT lumen)) FROM kiv.nodedata WHERE "
      "lumen BETWEEN " +
      std::to_string(p.firstLumen) + " AND " + std::to_string(p.firstLumen + p.lines - 1));
}

std::string once(const Post& p) { return std::to_string(p.lines) + " " + std::to_string(p.lines); }

// Whether the database on `port` answers.
bool answers(int port) {
  MYSQL* conn = mysql_init(nullptr);
  const bool up = mysql_real_connect(conn, "127.0.0.1", kUser, kPassword, "kiv",
                                     static_cast<unsigned int>(port), nullptr, 0) != nullptr;
  mysql_close(conn);
  return up;
}

// Fails the test when the reply to `p` says something else than what the
// database holds: a 200 is stored once, "may not be stored" (the outcome
// lost with the database) is all or nothing, any other reply is a 503 that
// says "not stored" and stored nothing.
void expectHonest(Direct& db, const Post& p) {
  SCOPED_TRACE(p.kind + " " + p.path + " " + std::to_string(p.firstLumen) + ": " + p.reply);
  const std::string stored = storedOf(db, p);
  if (p.status == 200) {
    EXPECT_EQ(stored, once(p));
  } else if (p.reply.find("may not be stored") != std::string::npos) {
    EXPECT_EQ(p.status, 503);
    EXPECT_TRUE(stored == "0 0" || stored == once(p)) << stored;
  } else {
    EXPECT_EQ(p.status, 503);
    EXPECT_NE(p.reply.find("not stored"), std::string::npos);
    EXPECT_EQ(stored, "0 0");
  }
}

TEST(DiskFull, EveryReplyTellsWhatWasStoredAndTheResendsStoreOnce) {
  DatabaseOnTmpfs database(96);
  if (!database.mounted()) GTEST_SKIP() << database.why();
  ASSERT_TRUE(database.ready()) << database.why();
  const int port = testing_support::freePort();
  ServerProcess server(database.config(port));
  ASSERT_TRUE(server.waitUntilListening(port)) << server.out() << server.err();

  // Stored while there is room.
  std::vector<Post> posts;
  for (int n = 1; n <= 3; ++n) {
    posts.push_back(makePost(n));
    send(port, posts.back());
    ASSERT_EQ(posts.back().status, 200) << posts.back().reply;
  }
  const long long filled = fill(database.filler());
  ASSERT_GT(filled, 0);
  std::cout << "[figure] disk full: " << filled / 1024 << " KiB of filler written" << std::endl;

  // Posts on the full disk, until each kind of batch was refused a few
  // times (a reading or a small batch may still find room in a page).
  int refusedPlain = 0, refusedKeyed = 0, refusedData = 0;
  long long slowestMs = 0;
  std::string slowestReply;
  for (int n = 4; n < 4 + 90 && (refusedPlain < 3 || refusedKeyed < 3); ++n) {
    Post p = makePost(n);
    const auto start = std::chrono::steady_clock::now();
    send(port, p);
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    if (ms >= slowestMs) {
      slowestMs = ms;
      slowestReply = std::to_string(p.status) + " " + p.reply.substr(0, p.reply.find('\n'));
    }
    if (p.status != 200) {
      refusedPlain += p.kind == "batch without a key";
      refusedKeyed += p.kind == "batch with a key";
      refusedData += p.kind == "/postData";
    }
    posts.push_back(std::move(p));
  }
  EXPECT_GE(refusedPlain, 3);
  EXPECT_GE(refusedKeyed, 3);

  // Room again. InnoDB may have ended itself on the full disk ("[FATAL]
  // InnoDB: Error (Out of disk space) in rollback", a rollback that needs a
  // page it cannot get): then it starts again, as a service manager would
  // start it, and recovers.
  ASSERT_EQ(::unlink(database.filler().c_str()), 0);
  const bool crashed = !answers(database.port());
  if (crashed) {
    ASSERT_TRUE(database.restart()) << database.why();
  }
  std::cout << "[figure] disk full: " << posts.size() - 3 << " posts, refused " << refusedPlain
            << " batches without a key, " << refusedKeyed << " with a key, " << refusedData
            << " of /postData; slowest reply " << slowestMs << " ms (" << slowestReply
            << "); the database " << (crashed ? "ended itself and was started again" : "stayed up")
            << std::endl;

  // Each reply said what happened (a moment first, for anything a refused
  // statement might still commit).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    Direct db(database.port(), kUser, kPassword);
    for (const Post& p : posts) expectHonest(db, p);
  }

  // The node sends what was not stored again (a reply that is not a 200
  // again too, a few times), and a keyed batch stored before is answered as
  // a repeat and stored no second time.
  Direct db(database.port(), kUser, kPassword);
  for (Post& p : posts) {
    SCOPED_TRACE(p.kind + " " + p.path + " " + std::to_string(p.firstLumen));
    const bool keyed = p.kind == "batch with a key";
    const bool wasStored = storedOf(db, p) == once(p);
    if (wasStored && !keyed) continue;
    for (int attempt = 0; attempt < 3; ++attempt) {
      send(port, p);
      expectHonest(db, p);
      if (p.status == 200) break;
    }
    EXPECT_EQ(p.status, 200) << p.reply;
    EXPECT_EQ(p.repeat, wasStored) << p.reply;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long long lines = 0;
  for (const Post& p : posts) {
    EXPECT_EQ(storedOf(db, p), once(p)) << p.kind << " " << p.path << " " << p.firstLumen;
    lines += p.lines;
  }
  EXPECT_EQ(db.scalar("SELECT CONCAT(COUNT(*), ' ', COUNT(DISTINCT lumen)) FROM kiv.nodedata"),
            std::to_string(lines) + " " + std::to_string(lines));
}

}  // namespace
