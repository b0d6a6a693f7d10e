// The clock watch with clocks of the test's own (the machine's clock cannot
// be stepped by a test): steps told once, slow drift not, and a bound for
// "now" that a step back does not pull back.
#include "util/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct FakeClocks {
  std::int64_t wall = 1766000000000;
  std::int64_t steady = 5000;
  ClockWatch::Clocks clocks() {
    return {[this] { return wall; }, [this] { return steady; }};
  }
};

TEST(ClockWatch, TellsStepsAndKeepsItsBoundThroughAStepBack) {
  struct Step {
    const char* name;
    std::int64_t advance;  // both clocks move on by this
    std::int64_t jump;     // then the wall clock alone by this
    std::string line;      // told on the console ("" none)
    std::int64_t latest;   // the bound after it, from the start's wall clock (0: the wall clock)
  };
  const std::vector<Step> steps = {
      {"both clocks run on", 1000, 0, "", 0},
      {"a small difference (two threads' readings)", 1000, 1500, "", 0},
      {"the wall clock stepped back an hour", 1000, -3600000,
       "[Server log]wall clock stepped back by 3600000 ms; times of readings are still judged "
       "against the clock before the step",
       4500},
      {"running on after the step", 60000, 0, "", 64500},
      {"stepped forward two days", 0, 2 * 86400000LL,
       "[Server log]wall clock stepped forward by 172800000 ms", 0},
  };
  FakeClocks fake;
  const std::int64_t start = fake.wall;
  std::vector<std::string> told;
  ClockWatch watch([&told](const std::string& line) { told.push_back(line); }, fake.clocks());
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    told.clear();
    fake.wall += s.advance + s.jump;
    fake.steady += s.advance;
    EXPECT_EQ(watch.wallNow(), fake.wall);
    EXPECT_EQ(told, s.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.line});
    EXPECT_GE(watch.latest(fake.wall), fake.wall);
    if (s.latest == 0) {
      EXPECT_EQ(watch.latest(fake.wall), fake.wall) << "follows a clock that runs or steps on";
    } else {
      EXPECT_EQ(watch.latest(fake.wall) - start, s.latest) << "kept through the step back";
    }
  }
}

TEST(ClockWatch, SlowDriftIsNoStep) {
  FakeClocks fake;
  int told = 0;
  ClockWatch watch([&told](const std::string&) { ++told; }, fake.clocks());
  // A time service slews the clock 500 ms per reading: 20 s in all.
  for (int i = 0; i < 40; ++i) {
    fake.steady += 1000;
    fake.wall += 1000 - 500;
    watch.observe(fake.wall);
  }
  EXPECT_EQ(told, 0);
  // The bound stays at the highest the clocks agreed on.
  EXPECT_EQ(watch.latest(fake.wall), fake.wall + 20000);
}

}  // namespace
