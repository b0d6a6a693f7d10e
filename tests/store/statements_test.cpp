// Statements' helpers against the real database: request bytes as
// hexadecimal literals name exactly the stored bytes; LOAD DATA LOCAL INFILE
// from memory on the pool's connections takes lines as bytes, shows a
// repeated id as a skipped line and a warning (which the batch path takes as
// a refusal), and never sends a file asked for outside runLoadFromMemory.
#include "store/statements.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

using testing_support::Direct;

TEST(HexLiteral, NamesExactlyTheBytesItWasGiven) {
  testing_support::clearTables();
  Direct db;
  // The names are binary columns: X'' (which the charts once spelled '')
  // is the empty name and only it, a blank stays a name of its own.
  const std::vector<std::string> names = {"", " ", "a'b", "\xC3\xA4", "ESP0"};
  long long time = 1;
  for (const std::string& name : names) {
    db.exec(
        "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
        "VALUES (" +
        std::to_string(time++) + ", " + hexLiteral(name) + ", 1, 2, 3)");
  }
  EXPECT_EQ(hexLiteral(""), "X''");
  EXPECT_EQ(hexLiteral("a'b"), "X'612762'");
  for (const std::string& name : names) {
    EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename = " + hexLiteral(name)),
              "1")
        << "[" << name << "]";
  }
}

class LoadFromMemory : public testing_support::PoolFixture {};

const std::string kLoad =
    "LOAD DATA LOCAL INFILE 'any name' INTO TABLE kiv.nodedata CHARACTER SET binary "
    "FIELDS TERMINATED BY '\\t' ESCAPED BY '' LINES TERMINATED BY '\\n' "
    "(receiveTime, Nodename, airPressure, lumen, humidity, id)";

TEST_F(LoadFromMemory, LoadsBytesAsTheyAreAndShowsARepeatedIdAsASkippedLine) {
  ConnectionLease lease(pool());
  // A name with a backslash, a quote and bytes of another character set.
  const std::string name = "a\\b'\xC3\xA9";
  ASSERT_EQ(runLoadFromMemory(lease.get(), kLoad,
                              "5\t" + name + "\t1013.25\t-0.5\t40\t11\n6\tB\t1\t2\t3\t12\n"),
            0u)
      << mysql_error(lease.get());
  EXPECT_EQ(mysql_affected_rows(lease.get()), 2u);
  EXPECT_EQ(mysql_warning_count(lease.get()), 0u);
  Direct db;
  EXPECT_EQ(db.scalar("SELECT Nodename = " + hexLiteral(name) + " FROM kiv.nodedata WHERE id = 11"),
            "1");
  EXPECT_EQ(db.scalar("SELECT CONCAT(airPressure, ' ', lumen) FROM kiv.nodedata WHERE id = 11"),
            "1013.25 -0.5");
  // The same id again, beside a new one: one line skipped, with a warning.
  ASSERT_EQ(runLoadFromMemory(lease.get(), kLoad, "7\tC\t1\t1\t1\t11\n8\tC\t1\t1\t1\t13\n"), 0u);
  EXPECT_EQ(mysql_affected_rows(lease.get()), 1u);
  EXPECT_GE(mysql_warning_count(lease.get()), 1u);
}

TEST_F(LoadFromMemory, AFileAskedForOutsideALoadFromMemoryIsNotSent) {
  const std::string dir = testing_support::makeTempDir();
  const std::string file = dir + "/readings.tsv";
  std::ofstream(file) << "1\tLEAK\t1\t1\t1\t99\n";
  ConnectionLease lease(pool());
  std::string sql = kLoad;
  sql.replace(sql.find("'any name'"), 10, "'" + file + "'");
  // Before any load from memory and after one: refused both times.
  EXPECT_NE(runText(lease.get(), sql), 0u);
  ASSERT_EQ(runLoadFromMemory(lease.get(), kLoad, "2\tM\t1\t1\t1\t98\n"), 0u);
  EXPECT_NE(runText(lease.get(), sql), 0u);
  EXPECT_EQ(Direct().scalar("SELECT COUNT(*) FROM kiv.nodedata WHERE Nodename = 'LEAK'"), "0");
  EXPECT_EQ(Direct().scalar("SELECT COUNT(*) FROM kiv.nodedata"), "1");
  std::remove(file.c_str());
}

}  // namespace
