// Statements' helpers against the real database: request bytes as
// hexadecimal literals name exactly the stored bytes.
#include "store/statements.h"

#include <gtest/gtest.h>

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

}  // namespace
