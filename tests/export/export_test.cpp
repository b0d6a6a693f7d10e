// Export: the query's parameters and the two formats on their own, then
// "/export" over HTTP against the real server and database: ranges cut
// inside a millisecond and inside a page, empty ranges, names that need
// quoting, every node at once, slow readers and a database that is down.
#include "export/export.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "store/statements.h"
#include "support.h"
#include "traffic.h"

namespace {

using testing_support::Direct;
using testing_support::RunningServer;

httplib::Params paramsOf(const std::vector<std::pair<std::string, std::string>>& pairs) {
  httplib::Params params;
  for (const auto& p : pairs) params.emplace(p.first, p.second);
  return params;
}

TEST(ExportQuery, ReadsTheParametersAndRefusesBadOnes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> params;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"all given",
       {{"Nodename", "ESP0"}, {"from", "-5"}, {"to", "1766000000000"}, {"format", "jsonl"}},
       ""},
      {"one millisecond", {{"from", "7"}, {"to", "7"}}, ""},
      {"empty name", {{"Nodename", ""}}, "Nodename is empty"},
      {"from not a number",
       {{"from", "yesterday"}},
       "from should be an integer of milliseconds since the epoch"},
      {"to with a fraction",
       {{"to", "1.5"}},
       "to should be an integer of milliseconds since the epoch"},
      {"to too long",
       {{"to", "1234567890123456789"}},
       "to should be an integer of milliseconds since the epoch"},
      {"empty from", {{"from", ""}}, "from should be an integer of milliseconds since the epoch"},
      {"reversed range", {{"from", "10"}, {"to", "9"}}, "from lies after to"},
      {"other format", {{"format", "xml"}}, "format should be csv or jsonl"},
  };
  for (const Case& c : cases) {
    ExportQuery query;
    EXPECT_EQ(readExportQuery(paramsOf(c.params), query), c.problem) << c.name;
  }
  ExportQuery query;
  ASSERT_EQ(
      readExportQuery(
          paramsOf({{"Nodename", "a b/\"c"}, {"from", "-5"}, {"to", "+9"}, {"format", "jsonl"}}),
          query),
      "");
  EXPECT_TRUE(query.oneNode);
  EXPECT_EQ(query.from, -5);
  EXPECT_EQ(query.to, 9);
  EXPECT_EQ(exportFileName(query), "kiv-a_b__c-from-5-to9.jsonl");
  ExportQuery all;
  ASSERT_EQ(readExportQuery({}, all), "");
  EXPECT_FALSE(all.oneNode);
  EXPECT_EQ(exportFileName(all), "kiv-all.csv");
}

TEST(ExportFormats, QuoteNamesAndWriteTimesInUtc) {
  struct Case {
    const char* name;
    std::string Nodename;
    std::string csvName;
    std::string jsonName;
  };
  const std::vector<Case> cases = {
      {"plain", "ESP0", "ESP0", "\"ESP0\""},
      {"quote and comma", "a\"b,c", "\"a\"\"b,c\"", "\"a\\\"b,c\""},
      {"line end and tab", "a\r\nb\tc", "\"a\r\nb\tc\"", "\"a\\u000d\\u000ab\\u0009c\""},
      {"valid UTF-8", "K\xC3\xB6ln\xE2\x82\xAC", "\"K\xC3\xB6ln\xE2\x82\xAC\"",
       "\"K\xC3\xB6ln\xE2\x82\xAC\""},
      {"bytes 0x80-0xFF", "x\x80\xFF\xE9y", "\"x\x80\xFF\xE9y\"", "\"x\\u0080\\u00ff\\u00e9y\""},
      {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80", "\"\xC0\xAF\xED\xA0\x80\"",
       "\"\\u00c0\\u00af\\u00ed\\u00a0\\u0080\""},
      {"backslash", "a\\b", "a\\b", "\"a\\\\b\""},
  };
  for (const Case& c : cases) {
    const ExportRow row{c.Nodename, "1766000000123", "1", "1013.25", "300", "-4e-7"};
    std::string csv, json;
    appendCsvLine(row, csv);
    appendJsonLine(row, json);
    EXPECT_EQ(csv, "1766000000123,2025-12-17T19:33:20.123Z," + c.csvName + ",1013.25,300,-4e-7\r\n")
        << c.name;
    EXPECT_EQ(json,
              "{\"receiveTime\":1766000000123,\"time\":\"2025-12-17T19:33:20.123Z\","
              "\"Nodename\":" +
                  c.jsonName + ",\"airPressure\":1013.25,\"lumen\":300,\"humidity\":-4e-7}\n")
        << c.name;
  }
  EXPECT_EQ(isoTimeUtc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(isoTimeUtc(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(isoTimeUtc(951782400000), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(isoTimeUtc(-62135596800001), "0000-12-31T23:59:59.999Z");
  EXPECT_EQ(isoTimeUtc(-62167219200001), "-000001-12-31T23:59:59.999Z");
  EXPECT_EQ(isoTimeUtc(253402300800000), "+010000-01-01T00:00:00.000Z");
  EXPECT_EQ(isoTimeUtc(4102444799999), "2099-12-31T23:59:59.999Z");
  // Against the C library's calendar from 1900 to 2200, at uneven steps.
  for (std::int64_t t = -2208988800000; t < 7258118400000; t += 3196800123) {
    const std::time_t seconds = static_cast<std::time_t>(t >= 0 ? t / 1000 : (t - 999) / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char expected[40];
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S", &parts);
    const std::int64_t millis = ((t % 1000) + 1000) % 1000;
    EXPECT_EQ(isoTimeUtc(t), std::string(expected) + "." + std::string(millis < 100 ? "0" : "") +
                                 std::string(millis < 10 ? "0" : "") + std::to_string(millis) + "Z")
        << t;
  }
  // A reading stored before 1970 by another writer.
  std::string early;
  appendCsvLine(ExportRow{"N", "-1500", "9", "1", "2", "3"}, early);
  EXPECT_EQ(early, "-1500,1969-12-31T23:59:58.500Z,N,1,2,3\r\n");
  EXPECT_EQ(csvHeader(), "receiveTime,time,Nodename,airPressure,lumen,humidity\r\n");
}

// Splits CSV text (RFC 4180: quoted fields, doubled quotes, CR LF) into rows.
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false, fieldStarted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"' && !fieldStarted) {
      quoted = fieldStarted = true;
    } else if (c == ',') {
      rows.back().push_back(field);
      field.clear();
      fieldStarted = false;
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(field);
      field.clear();
      fieldStarted = false;
      rows.emplace_back();
      ++i;
    } else {
      field += c;
      fieldStarted = true;
    }
  }
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

class Export : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::clearTables(); }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_.port);
    c.set_read_timeout(60, 0);
    return c;
  }

  // Adds readings of `node` with ids first..first+count-1 at `time` + offset,
  // where offset is seq / perMs (several readings share a millisecond).
  void load(const std::string& node, long first, long count, long long time, long perMs) {
    Direct().exec(
        "INSERT INTO kiv.nodedata (id, receiveTime, Nodename, airPressure, lumen, "
        "humidity) SELECT seq, " +
        std::to_string(time) + " + (seq - " + std::to_string(first) + ") DIV " +
        std::to_string(perMs) + ", " + hexLiteral(node) +
        ", 1000 + seq MOD 7 + 0.25, seq, 40 FROM seq_" + std::to_string(first) + "_to_" +
        std::to_string(first + count - 1));
  }

  RunningServer server_;
};

TEST_F(Export, RangesAreInclusiveAndCutInsideAMillisecond) {
  // Three readings in each of the milliseconds 1000, 1001 and 1002.
  load("N", 1, 9, 1000, 3);
  load("Other", 100, 3, 1001, 3);
  struct Case {
    std::string query;
    std::vector<std::string> ids;  // the lumen column, which holds the id
  };
  const std::vector<Case> cases = {
      {"Nodename=N&from=1001&to=1001", {"4", "5", "6"}},
      {"Nodename=N&from=1001", {"4", "5", "6", "7", "8", "9"}},
      {"Nodename=N&to=1000", {"1", "2", "3"}},
      {"Nodename=N&from=1003", {}},
      {"Nodename=None", {}},
      {"from=1001&to=1001", {"4", "5", "6", "100", "101", "102"}},
  };
  for (const Case& c : cases) {
    const auto res = client().Get(("/export?" + c.query).c_str());
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, 200) << c.query;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv") << c.query;
    const auto rows = parseCsv(res->body);
    ASSERT_FALSE(rows.empty()) << c.query;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"receiveTime", "time", "Nodename", "airPressure",
                                                 "lumen", "humidity"}));
    std::vector<std::string> ids;
    for (std::size_t i = 1; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].size(), 6u) << c.query;
      ids.push_back(rows[i][4]);
    }
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  const auto one = client().Get("/export?Nodename=N&from=1002&format=jsonl");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->get_header_value("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(one->get_header_value("Content-Disposition"),
            "attachment; filename=\"kiv-N-from1002.jsonl\"");
  EXPECT_EQ(one->body,
            "{\"receiveTime\":1002,\"time\":\"1970-01-01T00:00:01.002Z\",\"Nodename\":\"N\","
            "\"airPressure\":1000.25,\"lumen\":7,\"humidity\":40}\n"
            "{\"receiveTime\":1002,\"time\":\"1970-01-01T00:00:01.002Z\",\"Nodename\":\"N\","
            "\"airPressure\":1001.25,\"lumen\":8,\"humidity\":40}\n"
            "{\"receiveTime\":1002,\"time\":\"1970-01-01T00:00:01.002Z\",\"Nodename\":\"N\","
            "\"airPressure\":1002.25,\"lumen\":9,\"humidity\":40}\n");
  const auto empty = client().Get("/export?Nodename=N&from=5000&format=jsonl");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "");
}

TEST_F(Export, PagesThroughAMillisecondHeldByMoreRowsThanAPage) {
  // Readings before, in and after one crowded millisecond, more than two
  // pages in all.
  const long crowded = static_cast<long>(2 * kExportPageRows + 17);
  load("P", 1, 10, 500, 1);
  load("P", 11, crowded, 777, crowded);
  load("P", 11 + crowded, 10, 778, 1);
  // The node's readings inserted out of key order must still come in it.
  Direct().exec("UPDATE kiv.nodedata SET receiveTime = 776 WHERE id = 3");
  const auto res = client().Get("/export?Nodename=P");
  ASSERT_TRUE(res);
  const auto rows = parseCsv(res->body);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(1 + 20 + crowded));
  long long lastTime = -1, lastId = -1;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const long long time = std::stoll(rows[i][0]), id = std::stoll(rows[i][4]);
    ASSERT_TRUE(time > lastTime || (time == lastTime && id > lastId))
        << "row " << i << " out of order or repeated: " << time << "/" << id;
    lastTime = time;
    lastId = id;
  }
  // Every node at once, in name order, and a cut inside the crowded
  // millisecond's pages by the range's end.
  load("O", 100000, 2, 777, 1);
  const auto all = client().Get("/export?to=777");
  ASSERT_TRUE(all);
  const auto allRows = parseCsv(all->body);
  ASSERT_EQ(allRows.size(), static_cast<std::size_t>(1 + 1 + 10 + crowded));
  EXPECT_EQ(allRows[1][2], "O");
  EXPECT_EQ(allRows[2][2], "P");
  EXPECT_EQ(allRows.back()[4], std::to_string(10 + crowded));
}

TEST_F(Export, NamesWithQuotesAndHighBytesRoundTripThroughCsv) {
  const std::vector<std::string> names = {"plain",           "quo\"te",     "com,ma",
                                          "caf\xE9\xFF\x80", "line\r\nend", "K\xC3\xB6ln"};
  long id = 1;
  for (const std::string& name : names) load(name, id++, 1, 1766000000000, 1);
  for (const std::string& name : names) {
    const std::string path = "/export?Nodename=" + httplib::detail::encode_query_param(name);
    const auto res = client().Get(path.c_str());
    ASSERT_TRUE(res) << name;
    const auto rows = parseCsv(res->body);
    ASSERT_EQ(rows.size(), 2u) << name << "\n" << res->body;
    EXPECT_EQ(rows[1][2], name);
    EXPECT_EQ(rows[1][1], "2025-12-17T19:33:20.000Z");
  }
  const auto all = parseCsv(client().Get("/export")->body);
  std::vector<std::string> order;
  for (std::size_t i = 1; i < all.size(); ++i) order.push_back(all[i][2]);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(order, sorted);
}

// Where two bodies differ first, for a failure message that fits.
std::string firstDifference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "";
  const std::size_t from = i < 80 ? 0 : i - 80;
  return "bytes " + std::to_string(a.size()) + " vs " + std::to_string(b.size()) +
         ", first difference at " + std::to_string(i) + ":\n" + a.substr(from, 200) + "\n----\n" +
         b.substr(from, 200);
}

// The same exports of the same readings, as rows and once their old days
// are archived, with readings posted late (rows inside archived days, one
// of them inside a millisecond held by more readings than a page), a node
// whose readings are all archived and one of rows only.
TEST_F(Export, ArchivedDaysExportAsTheirRowsDid) {
  constexpr std::int64_t day0 = 1766016000000;  // a UTC midnight
  constexpr std::int64_t kDayMs = 86400000;
  const std::int64_t crowded = day0 + kDayMs + 5000;
  testing_support::loadReadings("N", 0, day0, 25920);
  load("N", 500000, 2100, crowded, 2100);
  testing_support::loadReadings("M", 600000, day0, 4320, 60000);
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  load("R", 700000, 5, std::chrono::duration_cast<std::chrono::milliseconds>(wall).count(), 1);
  const std::string c = std::to_string(crowded);
  const std::vector<std::string> queries = {
      "Nodename=N",
      "Nodename=N&from=" + c + "&to=" + c + "&format=jsonl",
      "from=" + std::to_string(day0 + 12345) + "&to=" + std::to_string(day0 + 2 * kDayMs + 777),
      "format=jsonl",
      "Nodename=M&from=" + std::to_string(day0 + 2 * kDayMs),
  };
  std::vector<std::string> before;
  for (const std::string& query : queries) {
    const auto res = client().Get(("/export?" + query).c_str());
    ASSERT_TRUE(res && res->status == 200) << query;
    before.push_back(res->body);
  }
  ASSERT_EQ(parseCsv(before[0]).size(), 1u + 25920 + 2100);

  // The late readings are away while their days move, and come back as rows.
  Direct db;
  const std::string late = " WHERE id IN (100, 501000, 601000)";
  const auto rows = db.rows(
      "SELECT id, receiveTime, HEX(Nodename), airPressure, lumen, humidity FROM "
      "kiv.nodedata" +
      late);
  ASSERT_EQ(rows.size(), 3u);
  db.exec("DELETE FROM kiv.nodedata" + late);
  const auto& d = testing_support::database();
  {
    SQLconnectPool pool(d.host.c_str(), d.port.c_str(), d.user.c_str(), d.password.c_str(), "kiv");
    ASSERT_EQ(testing_support::archiveOldReadings(pool), 25920 + 2100 - 2 + 4320 - 1);
  }
  for (const auto& r : rows) {
    db.exec(
        "INSERT INTO kiv.nodedata (id, receiveTime, Nodename, airPressure, lumen, humidity) "
        "VALUES (" +
        r[0] + ", " + r[1] + ", X'" + r[2] + "', " + r[3] + ", " + r[4] + ", " + r[5] + ")");
  }
  ASSERT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename IN ('N', 'M')"), "3");
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto res = client().Get(("/export?" + queries[i]).c_str());
    ASSERT_TRUE(res && res->status == 200) << queries[i];
    EXPECT_EQ(firstDifference(res->body, before[i]), "") << queries[i];
  }
}

TEST_F(Export, BadParametersGet400AndADownDatabase503) {
  for (const std::string query : {"from=abc", "from=3&to=2", "format=xls", "Nodename="}) {
    const auto res = client().Get(("/export?" + query).c_str());
    ASSERT_TRUE(res) << query;
    EXPECT_EQ(res->status, 400) << query;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
    EXPECT_EQ(std::count(res->body.begin(), res->body.end(), '\n'), 1) << res->body;
  }
  testing_support::stopDatabase();
  const auto down = client().Get("/export?Nodename=N");
  testing_support::startDatabase();
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->body, "export failed: database unavailable\n");
  const auto back = client().Get("/export?Nodename=N");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
}

// A loopback connection with a tiny receive buffer that sends one request
// and reads only when told.
class SlowReader {
 public:
  SlowReader(int port, const std::string& request) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ =
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd_, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
  }
  ~SlowReader() { ::close(fd_); }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;
  bool connected() const { return connected_; }
  // Waits up to `ms` for the first bytes of the reply, without taking them.
  bool replyBegun(int ms) const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, ms) == 1;
  }
  // Reads `times` times what has come, 10 ms apart (or until the
  // connection ends), and keeps it.
  void readSlowly(int times) {
    char buffer[65536];
    for (int i = 0; i < times; ++i) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      taken_.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Reads until the server closes the connection; returns what readSome
  // took first and all that came after.
  std::string readAll() {
    std::string all = taken_;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return all;
      all.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string taken_;
};

// Decodes a chunked HTTP body that follows the head of `reply`.
std::string chunkedBody(const std::string& reply, bool& complete) {
  std::size_t at = reply.find("\r\n\r\n");
  std::string body;
  complete = false;
  if (at == std::string::npos) return body;
  at += 4;
  for (;;) {
    const std::size_t end = reply.find("\r\n", at);
    if (end == std::string::npos) return body;
    const std::size_t size = std::stoul(reply.substr(at, end - at), nullptr, 16);
    if (size == 0) {
      complete = true;
      return body;
    }
    if (end + 2 + size > reply.size()) return body;
    body.append(reply, end + 2, size);
    at = end + 2 + size + 2;
  }
}

TEST_F(Export, SlowReadersHoldNoDatabaseConnection) {
  // About 6 MB of CSV: more than the server's socket can hold for a reader
  // that does not read, so each export below waits in a write.
  constexpr long kRows = 90000;
  load("W", 1, kRows, 1766000000000, 10);
  const std::string request =
      "GET /export?Nodename=W HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // More stalled exports than database operations may run at once: were a
  // stalled export holding its place, a reading would wait the gate's 3 s
  // and get 503.
  constexpr int kReaders = static_cast<int>(kOperationsAtOnce) + 4;
  std::vector<std::unique_ptr<SlowReader>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<SlowReader>(server_.port, request));
    ASSERT_TRUE(readers.back()->connected());
  }
  // None of them reads. Every export has begun its reply (so it has read
  // its first page), then the pages each reads ahead finish, and then no
  // statement of an export runs while its clients do not read (the
  // server's background passes, such as the chart levels summarising the
  // readings just loaded, node health or the alerts, may run meanwhile).
  // A short quiet spell is not enough: an export whose first page is still
  // to come leaves a gap between two others' statements, and on two busy
  // cores under a sanitizer a read-ahead waited for the processor for more
  // than 250 ms. So the exports count as settled once none of their
  // statements was seen for 2 s; one that ran whenever its client did not
  // read would never let that happen.
  // Generous for a slow machine; the waits end as soon as they can.
  const std::int64_t settleBy = testing_support::nowMs() + 30000;
  for (const auto& reader : readers) {
    const auto left = std::max<std::int64_t>(0, settleBy - testing_support::nowMs());
    EXPECT_TRUE(reader->replyBegun(static_cast<int>(left)));
  }
  Direct db;
  // The exports' statements running now, their beginnings in one text.
  const std::string exportsRunning =
      "SELECT count(*), GROUP_CONCAT(LEFT(INFO, 120) SEPARATOR ' | ') FROM "
      "information_schema.PROCESSLIST WHERE COMMAND = 'Query' AND ID <> CONNECTION_ID() AND "
      "USER = SUBSTRING_INDEX(CURRENT_USER(), '@', 1) AND INFO LIKE '/* export */%'";
  constexpr std::int64_t kQuietMs = 2000;
  std::int64_t quietSince = testing_support::nowMs();
  std::string lastSeen;
  while (testing_support::nowMs() - quietSince < kQuietMs && testing_support::nowMs() < settleBy) {
    const auto seen = db.rows(exportsRunning);
    ASSERT_EQ(seen.size(), 1u);
    if (seen[0][0] != "0") {
      lastSeen = seen[0][1];
      quietSince = testing_support::nowMs();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(testing_support::nowMs() - quietSince, kQuietMs)
      << "statements of the stalled exports still running, the last seen: " << lastSeen;

  // One more export stalls just before the reading is posted: the order of
  // events is stall, post, reply, and only then does this reader read on.
  SlowReader witness(server_.port, request);
  ASSERT_TRUE(witness.connected());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::int64_t start = testing_support::nowMs();
  auto post =
      client().Post("/postData", "Nodename=W2&airPressure=1&lumen=2&humidity=3", "text/plain");
  const std::int64_t took = testing_support::nowMs() - start;
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200) << post->body;
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename = 'W2'"), "1");
  std::cout << "[figure] export-slow-readers: readers=" << kReaders
            << " postData_ms_while_stalled=" << took << std::endl;

  // The witness was still stalled when the reply came, within the server's
  // send deadline (a client must take 1 KiB within each 5 s write time-out):
  // it reads on now and gets the whole export. Had the reading waited behind
  // the stalls for longer than that, the witness would have been cut.
  bool complete = false;
  const std::string body = chunkedBody(witness.readAll(), complete);
  EXPECT_TRUE(complete) << "the reading waited " << took
                        << " ms behind stalled exports, longer than the send deadline";
  const auto rows = parseCsv(body);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows + 1));
  EXPECT_EQ(rows.back()[4], std::to_string(kRows));
  EXPECT_GT(body.size(), std::size_t{5} << 20);
}

TEST_F(Export, AReaderThatStopsIsCutAtTheSendDeadline) {
  constexpr long kRows = 90000;
  load("W", 1, kRows, 1766000000000, 10);
  SlowReader reader(
      server_.port,
      "GET /export?Nodename=W HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(reader.connected());
  // The server fills the socket and waits for room; the reader then takes a
  // little, slowly, and stops. The server's next write finds some room but
  // not enough for its page: a blocking send waited there for good.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  reader.readSlowly(60);
  // Well past the deadline (a client must take 1 KiB within each 5 s).
  std::this_thread::sleep_for(std::chrono::milliseconds(9000));
  bool whole = true;
  const std::string part = chunkedBody(reader.readAll(), whole);
  EXPECT_FALSE(whole) << "a reader that stopped still held its server thread";
  EXPECT_GT(part.size(), 0u);
  // The server goes on: a reader that reads gets the whole export.
  const auto res = client().Get("/export?Nodename=W");
  ASSERT_TRUE(res);
  EXPECT_EQ(parseCsv(res->body).size(), static_cast<std::size_t>(kRows + 1));
}

}  // namespace
