// Hostile input against the real server and database: values that hold SQL
// text, quotes, backslashes, NUL and bytes 0x80-0xFF on every route that
// takes input; malformed and oversized requests; a huge streamed body.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <thread>
#include <vector>

#include "html.h"
#include "support.h"
#include "tools.h"
#include "traffic.h"

namespace {

using namespace testing_support;
using namespace std::string_literals;

const std::string kForm = "application/x-www-form-urlencoded";

std::string hex(const std::string& raw) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One server for the whole file; every case checks that it still runs.
class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RunningServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    clearTables();
    // A row and a registration that no statement of these cases may touch.
    Direct db;
    db.exec(
        "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
        "VALUES (1, 'sentinel', 1, 2, 3)");
    db.exec("INSERT INTO kiv.nodestatus (Nodename, createTime) VALUES ('ESP0', 1)");
  }
  void TearDown() override {
    Direct db;
    EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename = 'sentinel'"), "1");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodestatus"), "1");
    EXPECT_EQ(::kill(server_->process->pid(), 0), 0) << "the server ended";
  }
  static int port() { return server_->port; }
  static httplib::Client client() {
    httplib::Client cli("127.0.0.1", port());
    cli.set_read_timeout(10, 0);
    return cli;
  }
  static RunningServer* server_;
};
RunningServer* Hostile::server_ = nullptr;

// A reading whose body carries hostile bytes, and what the table must hold
// afterwards besides the sentinel: the Nodename's bytes and the lumen value,
// or nothing when the reply is 400.
struct ReadingCase {
  const char* name;
  std::string body;
  int status;
  std::string storedName;  // bytes
  std::string storedLumen;
};

void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }

class HostileReading : public Hostile, public ::testing::WithParamInterface<ReadingCase> {};

TEST_P(HostileReading, IsStoredByteForByteOrRefusedAndChangesNoStatement) {
  const ReadingCase& c = GetParam();
  auto cli = client();
  const auto res = cli.Post("/postData", c.body, kForm);
  ASSERT_TRUE(res) << "no reply";
  EXPECT_EQ(res->status, c.status) << res->body;
  Direct db;
  const auto rows = db.rows(
      "SELECT HEX(Nodename), lumen, airPressure, humidity FROM kiv.nodedata "
      "WHERE Nodename <> 'sentinel'");
  if (c.status != 200) {
    EXPECT_TRUE(rows.empty()) << "a refused reading left a row";
    return;
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], hex(c.storedName));
  EXPECT_EQ(rows[0][1], c.storedLumen);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, HostileReading,
    ::testing::Values(
        // The reader drops quotes and blanks, so SQL text reaches the
        // statement without them; it is still only data.
        ReadingCase{"SqlInName",
                    "Nodename=x');DELETE/**/FROM/**/kiv.nodedata;--&airPressure=1&lumen=2&"
                    "humidity=3",
                    200, "x);DELETE/**/FROM/**/kiv.nodedata;--", "2"},
        ReadingCase{"QuotesDroppedFromName",
                    "Nodename=a'b\"c' OR '1'='1&airPressure=1&lumen=4&humidity=3", 200, "abcOR11",
                    "4"},
        ReadingCase{"Backslashes", "Nodename=\\\\x\\&airPressure=1&lumen=5&humidity=3", 200,
                    "\\\\x\\", "5"},
        // A control byte in a name is refused: it would break the pages.
        ReadingCase{"NulInName", "Nodename=n\0u\0l&airPressure=1&lumen=6&humidity=3"s, 400, "", ""},
        ReadingCase{"HighBytesInName", "Nodename=\x80\xBF\xFE\xFF&airPressure=1&lumen=7&humidity=3",
                    200, "\x80\xBF\xFE\xFF", "7"},
        // 0xBF 0x5C is one GBK character whose second byte is a backslash:
        // the connection's character set must not swallow or split it.
        ReadingCase{"GbkLeadByteBeforeBackslash",
                    "Nodename=\xBF\\;SELECT&airPressure=1&lumen=8&humidity=3", 200, "\xBF\\;SELECT",
                    "8"},
        ReadingCase{"PercentStaysUndecoded", "Nodename=%27%3B%00&airPressure=1&lumen=9&humidity=3",
                    200, "%27%3B%00", "9"},
        ReadingCase{"SqlInQuantity", "Nodename=q&airPressure=1&lumen=1);DROP&humidity=3", 400, "",
                    ""},
        ReadingCase{"NulInQuantity", "Nodename=q&airPressure=1&lumen=1\0&humidity=3"s, 400, "", ""},
        ReadingCase{"HighByteQuantity", "Nodename=q&airPressure=1&lumen=\xFF&humidity=3", 400, "",
                    ""},
        ReadingCase{"HexQuantity", "Nodename=q&airPressure=1&lumen=0x10&humidity=3", 400, "", ""},
        ReadingCase{"QuantityOutOfRange", "Nodename=q&airPressure=1&lumen=1e999&humidity=3", 400,
                    "", ""},
        ReadingCase{"NameTooLong",
                    "Nodename=" + std::string(256, 'n') + "&airPressure=1&lumen=2&humidity=3", 400,
                    "", ""}),
    [](const ::testing::TestParamInfo<ReadingCase>& info) { return info.param.name; });

std::string percentEncode(const std::string& raw) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : raw) {
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Names that reach SQLGetData decoded, quotes and NUL included.
const std::vector<std::string> kHostileNames = {
    "' OR '1'='1",  "sentinel' -- ",
    "x\" OR 1=1 #", "\\",
    "\\'",          "a\0b"s,
    "\xBF'",        "\xBF\\' OR 1=1 -- ",
    "\x80\xFF\xFE", "'; DROP TABLE kiv.nodedata; --",
};

TEST_F(Hostile, ChartNamesAreDataAndMatchOnlyTheirOwnRows) {
  Direct db;
  for (std::size_t i = 0; i < kHostileNames.size(); ++i) {
    db.exec(
        "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
        "VALUES (" +
        std::to_string(100 + i) + ", 0x" + hex(kHostileNames[i]) + ", 1, " +
        std::to_string(10 + i) + ", 3)");
  }
  auto cli = client();
  for (std::size_t i = 0; i < kHostileNames.size(); ++i) {
    const auto res =
        cli.Get(("/GetGraph?DATAname=lumen&Nodename=" + percentEncode(kHostileNames[i])).c_str());
    ASSERT_TRUE(res) << hex(kHostileNames[i]);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, getGraphContent(std::to_string(100 + i), std::to_string(10 + i)))
        << "name " << hex(kHostileNames[i]);
  }
  // A name that no row has gives the empty chart, whatever it holds.
  const auto none = cli.Get(
      ("/GetGraph?DATAname=lumen&Nodename=" + percentEncode("nosuch' OR Nodename<>'")).c_str());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, getGraphContent("", ""));
  // A quantity name is never pasted into a statement unless it is one of
  // the three.
  for (const std::string& quantity : std::vector<std::string>{
           "lumen FROM kiv.nodedata;--", "lumen,Nodename", "LUMEN", "lumen\0"s}) {
    const auto bad =
        cli.Get(("/GetGraph?Nodename=sentinel&DATAname=" + percentEncode(quantity)).c_str());
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->body, "paramsError") << hex(quantity);
  }
}

TEST_F(Hostile, BindKeysWithSqlNeverRegister) {
  auto cli = client();
  const std::string key = kDefaultBindKey;
  for (const std::string& value :
       std::vector<std::string>{key + "' OR '1'='1", "' OR 1=1 -- ", key + std::string("\0", 1),
                                "\xBF'" + key, key.substr(0, 15) + "\\", std::string("\x80\xFF")}) {
    const auto res = cli.Get(("/BindName?key=" + percentEncode(value)).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "keyError") << hex(value);
  }
}

TEST_F(Hostile, SetupBodiesAreStoredExactlyAndEchoedWithoutThePassword) {
  auto cli = client();
  const std::string config = server_->process->dir() + "/config.txt";
  // Refused: values the next start would read differently; the file stays.
  const std::string before = readFile(config);
  const std::string refused =
      "serverPort=1&password=p'\"\\\0\xFF;DROP&x=');DELETE FROM kiv.nodedata;--\x80"s;
  const auto no = cli.Post("/postSetup", refused, kForm);
  ASSERT_TRUE(no);
  EXPECT_EQ(no->status, 400);
  EXPECT_EQ(no->body.find("p'"), std::string::npos) << no->body;
  EXPECT_EQ(readFile(config), before);
  // Taken: a whole configuration with odd bytes the reader keeps as they are.
  const std::string body =
      configFor(std::to_string(port())) + "&x=');DELETE/**/FROM/**/kiv.nodedata;--\x80\xFF\\"s;
  const auto res = cli.Post("/postSetup", body, "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "received\nSetupfile:" + setupEcho(body) +
                           "\nThe setup will be enable in next initialization\n"
                           "please manually return to main page");
  EXPECT_EQ(res->body.find("&password=&x="), res->body.find("&password=")) << res->body;
  EXPECT_EQ(readFile(config), body);
}

TEST_F(Hostile, QueriesOnRoutesWithoutParametersChangeNothing) {
  auto cli = client();
  const std::string query =
      "?" + percentEncode("'; DROP TABLE kiv.nodestatus; --") + "=" + percentEncode("\0\xFF\\'"s);
  for (const char* path : {"/NewName", "/GetNodeNameList", "/GetBindKey", "/GetstatusRight",
                           "/index.css", "/favicon.ico", "/status.html", "/setup.html", "/"}) {
    const auto plain = cli.Get(path);
    const auto hostile = cli.Get((std::string(path) + query).c_str());
    ASSERT_TRUE(plain && hostile) << path;
    EXPECT_EQ(hostile->status, 200) << path;
    EXPECT_EQ(hostile->body, plain->body) << path;
  }
  const auto status = cli.Get(("/GetstatusLeft" + query).c_str());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
}

// A request the HTTP library refuses, and the status it answers with.
struct MalformedCase {
  const char* name;
  std::string request;
  int status;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class Malformed : public Hostile, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(Malformed, GetsTheErrorReplyAndTheServerCarriesOn) {
  const MalformedCase& c = GetParam();
  {
    RawConnection raw(port());
    ASSERT_TRUE(raw.connected());
    raw.send(c.request);
    const std::string reply = raw.readReply(8000);
    EXPECT_EQ(statusOf(reply), c.status) << reply.substr(0, 200);
    if (c.status != 416) {
      EXPECT_EQ(bodyOf(reply), "{\"message\":\"path error\"}");
    }
  }
  auto cli = client();
  const auto res = cli.Get("/GetBindKey");
  ASSERT_TRUE(res) << "the server stopped answering";
  EXPECT_EQ(res->body, kDefaultBindKey);
  Direct db;
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata"), "1");
}

const std::string kClose = "Connection: close\r\n";

INSTANTIATE_TEST_SUITE_P(
    Requests, Malformed,
    ::testing::Values(
        MalformedCase{"Garbage", "GARBAGE\r\n\r\n", 400},
        MalformedCase{"BinaryRequestLine", "\x00\xFF\x80 / HTTP/1.1\r\n\r\n"s, 400},
        MalformedCase{"NoVersion", "GET /\r\n\r\n", 400},
        MalformedCase{"UnknownMethod", "BREW / HTTP/1.1\r\n" + kClose + "\r\n", 400},
        MalformedCase{"HeaderOver8192",
                      "GET /GetBindKey HTTP/1.1\r\nX-Big: " + std::string(9000, 'h') + "\r\n" +
                          kClose + "\r\n",
                      400},
        MalformedCase{
            "RequestLineOver8192",
            "GET /GetGraph?Nodename=" + std::string(9000, 'a') + " HTTP/1.1\r\n" + kClose + "\r\n",
            414},
        MalformedCase{"FormBodyOver8192",
                      "POST /postData HTTP/1.1\r\nContent-Type: " + kForm +
                          "\r\nContent-Length: 9000\r\n" + kClose + "\r\n" +
                          "Nodename=big&lumen=" + std::string(9000 - 19, '1'),
                      413},
        MalformedCase{"SetupBodyOver8192",
                      "POST /postSetup HTTP/1.1\r\nContent-Type: " + kForm +
                          "\r\nContent-Length: 8193\r\n" + kClose + "\r\n" + std::string(8193, 'p'),
                      413},
        MalformedCase{"NegativeLength",
                      "POST /postData HTTP/1.1\r\nContent-Type: " + kForm +
                          "\r\nContent-Length: -5\r\n" + kClose + "\r\nNodename=x",
                      413},
        MalformedCase{"PostWithoutLength",
                      "POST /postData HTTP/1.1\r\nContent-Type: " + kForm + "\r\n" + kClose +
                          "\r\nNodename=x",
                      400},
        MalformedCase{"RangeThatDoesNotFit",
                      "GET /GetBindKey HTTP/1.1\r\nRange: bytes=100-200\r\n" + kClose + "\r\n",
                      416}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

// Streams a body of `total` bytes after `headers` while reading the reply on
// another thread; returns the reply and how many body bytes went out before
// the server stopped reading.
std::string streamBody(int port, const std::string& headers, std::size_t total, bool chunked,
                       std::size_t& sent) {
  RawConnection raw(port);
  if (!raw.connected() || !raw.send(headers)) return std::string();
  std::string reply;
  std::thread reader([&] { reply = raw.readReply(20000); });
  const std::string block(64 * 1024, 'x');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", block.size());
  const std::string chunk = std::string(size) + block + "\r\n";
  sent = 0;
  while (sent < total && raw.send(chunked ? chunk : block)) sent += block.size();
  if (chunked && sent >= total) raw.send("0\r\n\r\n");
  reader.join();
  return reply;
}

TEST_F(Hostile, HugeStreamedBodyIsRefusedBeforeItIsReadWhole) {
  constexpr std::size_t k100MB = 100u << 20;
  const pid_t pid = server_->process->pid();
  const ProcessStats before = statsOf(pid);
  struct Case {
    const char* name;
    std::string headers;
    bool chunked;
  };
  const std::string start =
      "POST /postData HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/octet-stream\r\n";
  for (const Case& c :
       {Case{"length", start + "Content-Length: " + std::to_string(k100MB) + "\r\n\r\n", false},
        Case{"chunked", start + "Transfer-Encoding: chunked\r\n\r\n", true}}) {
    std::size_t sent = 0;
    const std::string reply = streamBody(port(), c.headers, k100MB, c.chunked, sent);
    EXPECT_EQ(statusOf(reply), 413) << c.name << ": " << reply.substr(0, 200);
    // A body of announced length is skipped by the library without being
    // kept; a chunked one is not read at all.
    if (c.chunked) {
      EXPECT_LT(sent, k100MB) << c.name << ": the server read the whole body";
    }
    std::cout << "[figure] huge-body " << c.name << ": status=" << statusOf(reply)
              << " body_bytes_sent_before_close=" << sent << std::endl;
  }
  const ProcessStats after = statsOf(pid);
  std::cout << "[figure] huge-body: server_peak_rss_kb before=" << before.peakKb
            << " after=" << after.peakKb << std::endl;
  // A sanitizer's own bookkeeping makes this bound meaningless; the plain
  // build checks it.
  if (!sanitized()) {
    EXPECT_LT(after.peakKb - before.peakKb, 16 * 1024) << "the server's memory grew";
  }
  EXPECT_EQ(server_->process->out().find("xxxxxxxx"), std::string::npos)
      << "a refused body reached the handler";
}

}  // namespace
