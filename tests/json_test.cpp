/*
 * Checks how `json` splits a text into its `record`, comparing whole records so that an unexpected
 * extra entry fails too. A table of worked texts runs through one parameterised test, with a new
 * reader for each row. The plain tests after it cover what a row cannot show: what a second call
 * on the same reader keeps, which repeated key is reported, and the order in which the record
 * lists its keys.
 */
#include "json.h"

#include <gtest/gtest.h>

namespace {

struct ReaderCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters and digits.
  const char* name;
  std::string text;
  Record expected;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `ReaderCase`.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class ReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTable, GivesTheRecord) {
  json reader;
  reader.json_to_map(GetParam().text);
  EXPECT_EQ(reader.record, GetParam().expected);
}

// `&` and `,` end a pair, and the first `=` or `:` ends the key; later ones inside the value are
// dropped, as are blanks, quotes and brackets. So `{"a": {"b": "c"}}` gives key `a` with `b` and
// `c` run together as `bc`. A pair with no text still counts, under the empty key, which is why
// `a=1&` has two entries.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, ReaderTable,
    ::testing::Values(
        ReaderCase{"FormBody",
                   "Nodename=ESP3&airPressure=1013.2&lumen=350&humidity=61.5",
                   {{"Nodename", "ESP3"},
                    {"airPressure", "1013.2"},
                    {"humidity", "61.5"},
                    {"lumen", "350"}}},
        ReaderCase{"JsonObject",
                   R"({"Nodename": "ESP3", "airPressure": 1013.2, "lumen": 350, "humidity": 61.5})",
                   {{"Nodename", "ESP3"},
                    {"airPressure", "1013.2"},
                    {"humidity", "61.5"},
                    {"lumen", "350"}}},
        ReaderCase{"EmptyText", "", {{"", ""}}}, ReaderCase{"EmptyObject", "{}", {{"", ""}}},
        ReaderCase{"OnlySkippedBytes", " '\"[]{} ", {{"", ""}}},
        ReaderCase{"TrailingSeparator", "a=1&", {{"", ""}, {"a", "1"}}},
        ReaderCase{"TrailingComma", "a=1,", {{"", ""}, {"a", "1"}}},
        ReaderCase{"DoubleSeparator", "a=1&&b=2", {{"", ""}, {"a", "1"}, {"b", "2"}}},
        ReaderCase{"LeadingSeparator", "&a=1", {{"", ""}, {"a", "1"}}},
        ReaderCase{"PairWithoutKeyEnd", "flag&b=2", {{"b", "2"}, {"flag", ""}}},
        ReaderCase{"TextEndsInKey", "a=1&tail", {{"a", "1"}, {"tail", ""}}},
        ReaderCase{"RepeatedKeyLastWins", "a=1&a=2", {{"a", "2"}}},
        ReaderCase{"BlanksDropped", "x = 1 , y = 2", {{"x", "1"}, {"y", "2"}}},
        ReaderCase{"BlankInsideValueDropped", "name=lab one", {{"name", "labone"}}},
        ReaderCase{"NothingDecoded", "name=lab+one%21", {{"name", "lab+one%21"}}},
        ReaderCase{"LineFeedIsContent", "a=1\nb=2", {{"a", "1\nb2"}}},
        ReaderCase{"KeyEndInsideValueDropped", "t=12:30", {{"t", "1230"}}},
        ReaderCase{"CommaInsideValueCuts", "a=1,2", {{"2", ""}, {"a", "1"}}},
        ReaderCase{"NestedObjectFlattened", R"({"a": {"b": "c"}})", {{"a", "bc"}}},
        ReaderCase{"EscapedQuoteKeepsBackslash", R"({"a": "x\"y"})", {{"a", "x\\y"}}},
        ReaderCase{"CaseSensitiveKeys", "Key=1&key=2", {{"Key", "1"}, {"key", "2"}}},
        ReaderCase{"HighBytesTabAndCarriageReturn", "k\xE4\t=v\xFF\r", {{"k\xE4\t", "v\xFF\r"}}},
        ReaderCase{"NulIsContent", std::string("a=\0b", 4), {{"a", std::string("\0b", 2)}}}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

TEST(Reader, SecondCallAddsToTheRecordWithFreshScanState) {
  json reader;
  reader.json_to_map("Nodename=ESP3&lumen=350&receiveTime=1");
  reader.json_to_map("receiveTime:1700000000123");
  EXPECT_EQ(reader.record,
            (Record{{"Nodename", "ESP3"}, {"lumen", "350"}, {"receiveTime", "1700000000123"}}));

  // A text that ended inside a key or a value leaves nothing behind.
  json other;
  // If the scan state outlived the call, `next` could be read as more of the value `val` instead
  // of as a new key.
  other.json_to_map("dangling=val");
  other.json_to_map("next");
  EXPECT_EQ(other.record, (Record{{"dangling", "val"}, {"next", ""}}));
}

TEST(Reader, NamesTheFirstKeyGivenTwice) {
  const struct {
    const char* text;
    const char* repeated;
  } cases[] = {
      {"a=1&b=2", ""},     {"a=1&b=2&a=3&b=4", "a"}, {R"({"lumen": 1, "lumen": 2})", "lumen"},
      {"a=1&&b=2&", ""},  // empty keys of doubled separators do not count
      {"Key=1&key=2", ""}, {"flag&flag", "flag"},
  };
  // The first repeat met is the one kept: in `a=1&b=2&a=3&b=4` the second `a` comes before the
  // second `b`.
  for (const auto& c : cases) {
    json reader;
    reader.json_to_map(c.text);
    EXPECT_EQ(reader.repeated, c.repeated) << c.text;
  }
  // A key of an earlier text counts too.
  json reader;
  reader.json_to_map("a=1");
  reader.json_to_map("b=2&a=3");
  EXPECT_EQ(reader.repeated, "a");
  EXPECT_EQ(reader.record.at("a"), "3");
}

// Capitals come before small letters (`P` is 0x50, `i` is 0x69), and 0xC3 comes last. Compared as
// signed chars, 0xC3 would be negative and its key would move to the front.
TEST(Reader, OrdersKeysByUnsignedBytes) {
  json reader;
  reader.json_to_map("password=p&SQLserverip=h&SQLserverPort=3&\xC3k=1&Zed=2");
  std::vector<std::string> keys;
  for (const auto& entry : reader.record) keys.push_back(entry.first);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"SQLserverPort", "SQLserverip", "Zed", "password", "\xC3k"}));
}

}  // namespace
