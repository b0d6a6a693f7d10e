// Natural order of node names.
#include "util/natural_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(NaturalOrder, NumbersInNamesCompareByValue) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Digit runs compare by value: "a2b" comes after "a02a" because 2 equals 02 and b follows a.
  // Leading zeros decide only when all else is equal, the shorter run first. The 20 nines exceed
  // 64 bits, so a built-in integer cannot hold every value compared here.
  const std::vector<Case> cases = {
      {"ESP2", "ESP10", -1}, {"ESP10", "ESP2", 1},
      {"ESP10", "ESP10", 0}, {"ESP", "ESP0", -1},
      {"ESP9", "ESPA", -1},  {"a2", "a02", -1},
      {"a02", "a2", 1},      {"a02b", "a2c", -1},
      {"a2b", "a02a", 1},    {"x99999999999999999999", "x100000000000000000000", -1},
      {"", "a", -1},         {"B", "a", -1},
      {"\xc3\xa9", "z", 1},  {"n1.10", "n1.9", 1},
      {"0", "00", -1},
  };
  for (const Case& c : cases) {
    const int got = naturalCompare(c.a, c.b);
    // Folded to -1, 0 or 1, since only the sign of the result matters here, not its size.
    EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(naturalLess(c.a, c.b), c.expected < 0) << c.a << " vs " << c.b;
  }
}

TEST(NaturalOrder, SortsNodeNamesAsPeopleCount) {
  std::vector<std::string> names = {"ESP10", "ESP1", "sensor", "ESP2", "ESP0", "ESP100", "ESP20"};
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return naturalLess(a, b); });
  EXPECT_EQ(names, (std::vector<std::string>{"ESP0", "ESP1", "ESP2", "ESP10", "ESP20", "ESP100",
                                             "sensor"}));
}

}  // namespace
