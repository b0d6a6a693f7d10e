// The archive's blocks: every reading comes back as it went in (time, id and
// the database's texts of its values), whatever the values, and bytes that
// are no block are refused.
#include "store/blocks.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace {

// Turns rows of three value texts into readings with rising times. The fixed seed gives the same
// ids and time steps on every run, so a failure can be repeated.
std::vector<BlockReading> readingsOf(const std::vector<std::vector<std::string>>& values,
                                     std::int64_t startTime, std::int64_t startId, bool randomIds) {
  std::mt19937_64 random(7);
  std::vector<BlockReading> out;
  std::int64_t time = startTime, id = startId;
  for (const auto& v : values) {
    BlockReading r;
    r.time = time;
    // The shift keeps random ids below 2^62 and so not negative. They go up and down from one
    // reading to the next, unlike the consecutive ones.
    r.id = randomIds ? static_cast<std::int64_t>(random() >> 2) : id++;
    for (int q = 0; q < 3; ++q) r.values[q] = v[q];
    out.push_back(r);
    // Steps of 997 to 1046 ms: uneven, so a block cannot get by with one fixed interval, and above
    // zero, so the first and last readings hold the earliest and latest times.
    time += 997 + static_cast<std::int64_t>(random() % 50);
  }
  return out;
}

void expectSame(const std::vector<BlockReading>& a, const std::vector<BlockReading>& b) {
  // A fatal failure returns from this helper only, before the loop could index past the shorter
  // vector; the calling test goes on.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].time, b[i].time) << i;
    EXPECT_EQ(a[i].id, b[i].id) << i;
    for (int q = 0; q < 3; ++q) EXPECT_EQ(a[i].values[q], b[i].values[q]) << i << " " << q;
  }
}

TEST(Blocks, EveryReadingComesBackAsItWentIn) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> values;
    // The scale expected for each quantity: the most decimals among its values, or -1 when some
    // value does not fit a scaled integer. "1013.25" with "1013.2" gives 2, while "-0" gives -1,
    // since an integer zero would lose the sign.
    int scales[3];
  };
  const std::vector<Case> cases = {
      {"two decimals", {{"1013.25", "300.5", "45"}, {"1013.2", "299", "45.01"}}, {2, 1, 2}},
      {"whole numbers", {{"0", "-3", "7"}, {"12", "-100", "0"}}, {0, 0, 0}},
      {"six places", {{"0.000001", "1.5", "2"}, {"-0.123456", "1", "2"}}, {6, 1, 0}},
      {"fifteen digits",
       {{"123456789012345", "0.5", "1"}, {"-12345678901234.5", "0", "1"}},
       {1, 1, 0}},
      {"past the scaled form",
       {{"1e30", "0.30000000000000004", "-0"}, {"-1.5e-7", "1234567890123456", "0"}},
       {-1, -1, -1}},
      {"one odd value spoils only its quantity",
       {{"1.25", "7", "2.5"}, {"1.5", "1e300", "3"}},
       {2, -1, 1}},
  };
  for (const Case& c : cases) {
    for (const bool randomIds : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (randomIds ? ", random ids" : ", consecutive ids"));
      // The start at -5000 puts every reading of these two-row cases before time zero, so negative
      // times are covered as well.
      const auto readings = readingsOf(c.values, -5000, 1, randomIds);
      const EncodedBlock block = encodeBlock(readings);
      EXPECT_EQ(block.readings, readings.size());
      EXPECT_EQ(block.firstTime, readings.front().time);
      EXPECT_EQ(block.lastTime, readings.back().time);
      for (int q = 0; q < 3; ++q) EXPECT_EQ(block.scales[q], c.scales[q]) << q;
      std::vector<BlockReading> back;
      // The scales are handed over beside the bytes, because decoding takes them from the caller.
      ASSERT_TRUE(decodeBlock(block.bytes, block.scales, back));
      expectSame(readings, back);
    }
  }
}

// Checks both the round trip and the size: 20,000 readings with small random steps must fit in
// fewer than 200,000 bytes.
TEST(Blocks, ALongSeriesOfDriftingValuesTakesAFewBytesAReading) {
  std::mt19937_64 random(3);
  std::normal_distribution<double> noise(0, 1);
  std::vector<std::vector<std::string>> values;
  double a = 101300, l = 30000, h = 4500;  // hundredths
  for (int i = 0; i < 20000; ++i) {
    a += noise(random) * 2;
    l += noise(random) * 50;
    h += noise(random) * 5;
    // Writes hundredths as a decimal text. 4507 gives "45" and remainder 7; adding 100 makes 107,
    // and dropping its first digit leaves "07", so the text is "45.07".
    auto text = [](double hundredths) {
      return std::to_string(std::llround(hundredths) / 100) + "." +
             std::to_string(100 + std::llabs(std::llround(hundredths) % 100)).substr(1);
    };
    values.push_back({text(a), text(l), text(h)});
  }
  // The texts above keep trailing zeros the database would not write.
  for (auto& v : values)
    for (auto& t : v) {
      while (t.back() == '0') t.pop_back();
      // "45.00" is now "45." and loses its point too. The loop above stops at the point, so zeros
      // of the whole part, as in "300.00", are kept.
      if (t.back() == '.') t.pop_back();
    }
  // The ids begin 904 below 2^62 and run past it, so large ids must survive the round trip too.
  const auto readings = readingsOf(values, 1767225600000, 4611686018427387000, false);
  const EncodedBlock block = encodeBlock(readings);
  std::vector<BlockReading> back;
  ASSERT_TRUE(decodeBlock(block.bytes, block.scales, back));
  expectSame(readings, back);
  // A row of kiv.nodedata takes about 94 bytes.
  EXPECT_LT(block.bytes.size(), readings.size() * 10);
}

TEST(Blocks, AWindowGivesTheReadingsAfterItsStartUpToItsEndAndLimit) {
  // Ties: several readings in one millisecond, as bursts give them.
  std::vector<BlockReading> readings;
  for (int i = 0; i < 40; ++i) {
    BlockReading r;
    // Four readings share each time: i = 12 to 15 all fall on 1030, with ids 512 to 515. The times
    // run from 1000 to 1090.
    r.time = 1000 + (i / 4) * 10;
    r.id = 500 + i;
    r.values[0] = std::to_string(i) + ".5";
    r.values[1] = std::to_string(-i);
    r.values[2] = i % 3 == 0 ? "1e-9" : "2";
    readings.push_back(r);
  }
  const EncodedBlock block = encodeBlock(readings);
  struct Case {
    const char* name;
    BlockWindow window;
  };
  // The start is the pair (from, afterId) and is exclusive, the end is inclusive, and a limit of 0
  // means no limit.
  auto window = [](std::int64_t from, std::int64_t afterId, std::int64_t to, std::size_t limit) {
    BlockWindow w;
    w.from = from;
    w.afterId = afterId;
    w.to = to;
    w.limit = limit;
    return w;
  };
  // As afterId, the lowest value lets every id at `from` through, which makes the start time
  // inclusive.
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  // With (1030, 513) the first reading given is id 514, in the middle of a millisecond; with
  // (1030, 515) it is the first one at 1040. The limit of 7 from 1012 takes ids 508 to 514 and so
  // stops inside 1030.
  const std::vector<Case> cases = {
      {"every reading", BlockWindow{}},
      {"a time range", window(1025, lo, 1055, 0)},
      {"after a reading of a millisecond", window(1030, 513, hi, 0)},
      {"after the last of a millisecond", window(1030, 515, hi, 0)},
      {"a limit", window(1012, lo, hi, 7)},
      {"a limit and an end", window(lo, lo, 1020, 100)},
      {"before every reading", window(lo, lo, 999, 0)},
      {"after every reading", window(1091, lo, hi, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BlockReading> want;
    // The expected readings come from a plain filter over the input, independent of how the
    // decoder skips and stops.
    for (const BlockReading& r : readings) {
      const bool after =
          r.time > c.window.from || (r.time == c.window.from && r.id > c.window.afterId);
      if (after && r.time <= c.window.to && (c.window.limit == 0 || want.size() < c.window.limit))
        want.push_back(r);
    }
    std::vector<BlockReading> got;
    ASSERT_TRUE(decodeBlock(block.bytes, block.scales, got, c.window));
    expectSame(want, got);
  }
}

TEST(Blocks, BytesThatAreNoBlockAreRefused) {
  const auto readings = readingsOf({{"1", "2", "3"}, {"4", "5", "6"}}, 0, 1, false);
  const EncodedBlock block = encodeBlock(readings);
  const int scales[3] = {0, 0, 0};
  const int badScale[3] = {0, 7, 0};
  std::string flipped = block.bytes;
  // XOR with a non-zero value is sure to change the byte, whatever it was.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  std::string wrongLength = block.bytes;
  wrongLength[0] = static_cast<char>(wrongLength[0] + 1);
  for (const std::string& bytes :
       {std::string(), block.bytes.substr(0, block.bytes.size() - 3), flipped, wrongLength}) {
    // The vector starts with one element, so the size check can tell an untouched vector from one
    // that was cleared or partly filled.
    std::vector<BlockReading> out(1);
    EXPECT_FALSE(decodeBlock(bytes, scales, out));
    EXPECT_EQ(out.size(), 1u) << "nothing appended";
  }
  std::vector<BlockReading> out;
  // The bytes are good here and only the scale of 7 is wrong, so the refusal must come from
  // checking the scales.
  EXPECT_FALSE(decodeBlock(block.bytes, badScale, out));
  EXPECT_TRUE(out.empty());
  // A block decoded with another block's scales may read, but never wrongly
  // as its own: the scales are part of the stored row.
  EXPECT_TRUE(decodeBlock(block.bytes, scales, out));
  expectSame(readings, out);
}

}  // namespace
