// The server's front door (guard.h): head and body limits, the head
// deadline, the cap per client address, pipelined requests, worker threads
// that cannot start and the graceful stop, against the real server process
// and database; the head scanner and chunked decoder on their own.
#include "http/front_door.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "html.h"
#include "support.h"
#include "tools.h"
#include "traffic.h"

namespace {

using namespace testing_support;

const std::string kForm = "application/x-www-form-urlencoded";

void figure(const std::string& line) { std::cout << "[figure] " << line << std::endl; }

// ---- The head scanner and the chunked decoder ----

struct HeadCase {
  const char* name;
  std::string buffer;
  HeadScan::Kind kind;
  std::size_t size;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class ScanHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ScanHead, FindsTheHeadOrItsLimit) {
  // Small limits keep the cases short: 64 bytes, 3 header lines.
  GuardLimits limits;
  limits.headBytes = 64;
  limits.headLines = 3;
  const HeadCase& c = GetParam();
  const HeadScan scan = scanHead(c.buffer, limits);
  EXPECT_EQ(scan.kind, c.kind);
  if (c.kind == HeadScan::Kind::complete) {
    EXPECT_EQ(scan.size, c.size);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Heads, ScanHead,
    ::testing::Values(
        // The head ends at its blank line; what follows is the next request.
        HeadCase{"WithNextRequest", "GET / HTTP/1.1\r\nA: b\r\n\r\nGET /x HTTP/1.1\r\n",
                 HeadScan::Kind::complete, 24},
        HeadCase{"NoHeaderLines", "GET / HTTP/1.1\r\n\r\n", HeadScan::Kind::complete, 18},
        // The library ends lines at LF but a head only at CRLF alone.
        HeadCase{"BareLfIsNoBlankLine", "GET / HTTP/1.1\r\n\nA: b\r\n", HeadScan::Kind::incomplete,
                 0},
        HeadCase{"Incomplete", "GET / HTTP/1.1\r\nA: b", HeadScan::Kind::incomplete, 0},
        HeadCase{"ThreeLinesFit", "GET / HTTP/1.1\r\na:1\r\nb:2\r\nc:3\r\n\r\n",
                 HeadScan::Kind::complete, 33},
        HeadCase{"FourLinesDoNot", "GET / HTTP/1.1\r\na:1\r\nb:2\r\nc:3\r\nd:4\r\n",
                 HeadScan::Kind::tooLarge, 0},
        HeadCase{"EndlessLineOverTheBytes", "GET / HTTP/1.1\r\nX: " + std::string(60, 'b'),
                 HeadScan::Kind::tooLarge, 0},
        HeadCase{"LineEndingPastTheBytes", "GET / HTTP/1.1\r\nX: " + std::string(45, 'b') + "\r\n",
                 HeadScan::Kind::tooLarge, 0},
        HeadCase{"RequestLineOverTheBytes", "GET /" + std::string(64, 'a'),
                 HeadScan::Kind::lineTooLong, 0}),
    [](const ::testing::TestParamInfo<HeadCase>& info) { return info.param.name; });

struct ChunkedCase {
  const char* name;
  std::string wire;
  ChunkedBody result;
  std::string body;  // when complete
};

void PrintTo(const ChunkedCase& c, std::ostream* os) { *os << c.name; }

class DecodeChunked : public ::testing::TestWithParam<ChunkedCase> {};

TEST_P(DecodeChunked, DecodesOrStopsAtTheFirstFault) {
  const ChunkedCase& c = GetParam();
  std::size_t at = 0;
  const auto next = [&](char& byte) {
    if (at == c.wire.size()) return false;
    byte = c.wire[at++];
    return true;
  };
  std::string body = "left over";
  EXPECT_EQ(decodeChunked(next, 16, body), c.result);
  if (c.result == ChunkedBody::complete) {
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(at, c.wire.size()) << "the whole body, trailers included, is taken";
  }
  if (c.result == ChunkedBody::tooLarge) {
    EXPECT_LT(at, c.wire.size()) << "read past the limit";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeChunked,
    ::testing::Values(
        ChunkedCase{"TwoChunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", ChunkedBody::complete,
                    "abcde"},
        ChunkedCase{"ExtensionsAndTrailers", "A;x=y\r\n0123456789\r\n0\r\nT: v\r\n\r\n",
                    ChunkedBody::complete, "0123456789"},
        ChunkedCase{"BareLfLines", "2\nhi\n0\n\n", ChunkedBody::complete, "hi"},
        ChunkedCase{"ExactlyTheLimit", "10\r\n0123456789abcdef\r\n0\r\n\r\n", ChunkedBody::complete,
                    "0123456789abcdef"},
        ChunkedCase{"OneChunkOverTheLimit", "11\r\n0123456789abcdefg\r\n0\r\n\r\n",
                    ChunkedBody::tooLarge, ""},
        ChunkedCase{"ManySmallChunksOverTheLimit",
                    "8\r\n01234567\r\n8\r\n01234567\r\n1\r\nx\r\n0\r\n\r\n", ChunkedBody::tooLarge,
                    ""},
        ChunkedCase{"SizeNotHex", "zz\r\nab\r\n0\r\n\r\n", ChunkedBody::malformed, ""},
        ChunkedCase{"SizeWithGarbage", "2x\r\nab\r\n0\r\n\r\n", ChunkedBody::malformed, ""},
        // Sixteen hex digits would overflow into a small size.
        ChunkedCase{"SizeOverflow", "10000000000000002\r\nab\r\n0\r\n\r\n", ChunkedBody::malformed,
                    ""},
        ChunkedCase{"DataLongerThanItsSize", "2\r\nabc\r\n0\r\n\r\n", ChunkedBody::malformed, ""},
        ChunkedCase{"EndsInsideData", "5\r\nab", ChunkedBody::cut, ""},
        ChunkedCase{"NoLastChunk", "2\r\nab\r\n", ChunkedBody::cut, ""}),
    [](const ::testing::TestParamInfo<ChunkedCase>& info) { return info.param.name; });

// ---- The real server ----

// Reads replies one after another from what arrived on a connection.
std::vector<std::string> splitReplies(const std::string& raw) {
  std::vector<std::string> replies;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t end = raw.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    std::size_t length = 0;
    const std::string head = raw.substr(pos, end - pos);
    const std::size_t at = head.find("Content-Length: ");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    replies.push_back(raw.substr(pos, end + 4 + length - pos));
    pos = end + 4 + length;
  }
  return replies;
}

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + kForm +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

std::string reading(const std::string& name) {
  return "Nodename=" + name + "&airPressure=1&lumen=2&humidity=3";
}

std::string rowsOf(const std::string& name) {
  Direct db;
  return db.scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename = '" + name + "'");
}

// A server on a free port, with an optional address-space cap.
struct Server {
  explicit Server(std::uint64_t addressSpace = 0) : port(freePort()) {
    process = std::make_unique<ServerProcess>(configFor(std::to_string(port)), "", addressSpace);
    if (!process->waitUntilListening(port)) {
      ADD_FAILURE() << "the server did not come up:\n" << process->out() << process->err();
    }
  }
  bool alive() const { return ::kill(process->pid(), 0) == 0; }
  int port;
  std::unique_ptr<ServerProcess> process;
};

// One connection streaming an endless head, header line after header line,
// until the server stops taking them; returns the reply and the bytes sent.
std::string endlessHead(int port, std::size_t& sent) {
  RawConnection raw(port);
  sent = 0;
  if (!raw.connected() || !raw.send("GET /GetBindKey HTTP/1.1\r\n")) return std::string();
  std::string lines;
  for (int i = 0; i < 64; ++i)
    lines += "X-a" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
  while (sent < (50u << 20) && raw.send(lines)) sent += lines.size();
  return raw.readReply(5000);
}

// Streams up to 200 MB of chunks after `head`; returns the reply and the
// body bytes that went out before the server stopped reading.
std::string chunkedFlood(int port, const std::string& head, std::size_t& sent) {
  RawConnection raw(port);
  sent = 0;
  if (!raw.connected() || !raw.send(head)) return std::string();
  std::string reply;
  std::thread reader([&] { reply = raw.readReply(20000); });
  const std::string block(64 * 1024, 'x');
  const std::string chunk = "10000\r\n" + block + "\r\n";
  while (sent < (200u << 20) && raw.send(chunk)) sent += block.size();
  reader.join();
  return reply;
}

TEST(FrontDoor, HostileHeadsRangesAndChunkedBodiesStayWithinMemory) {
  clearTables();
  // Under the sanitizers their own reservations need far more address
  // space, and their bookkeeping makes resident figures meaningless.
  Server server(sanitized() ? 0 : 256u << 20);
  const pid_t pid = server.process->pid();
  const ProcessStats rest = statsOf(pid);

  // Four endless heads at once.
  std::vector<std::string> replies(4);
  std::vector<std::size_t> sent(4);
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&, i] { replies[i] = endlessHead(server.port, sent[i]); });
  for (auto& t : senders) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(statusOf(replies[i]), 431) << replies[i].substr(0, 200);
    EXPECT_NE(replies[i].find("Connection: close"), std::string::npos);
    // The head limit plus what the socket buffers hold; 50 MB before.
    EXPECT_LT(sent[i], 16u << 20);
  }

  // 2,700 overlapping ranges: the whole content once.
  {
    std::string ranges = "bytes=0-";
    for (int i = 1; i < 2700; ++i) ranges += ",0-";
    RawConnection raw(server.port);
    ASSERT_TRUE(raw.connected());
    raw.send("GET /index.css HTTP/1.1\r\nRange: " + ranges + "\r\nConnection: close\r\n\r\n");
    const std::string reply = raw.readUntilClosed(10000);
    EXPECT_EQ(statusOf(reply), 200);
    EXPECT_EQ(bodyOf(reply), getIndexCSS());
    // A few ranges are still honoured.
    RawConnection few(server.port);
    few.send("GET /index.css HTTP/1.1\r\nRange: bytes=0-9,20-29\r\nConnection: close\r\n\r\n");
    const std::string parts = few.readUntilClosed(10000);
    EXPECT_EQ(statusOf(parts), 206);
    EXPECT_NE(parts.find(getIndexCSS().substr(20, 10)), std::string::npos);
  }

  // Chunked bodies, whatever the case of the header, form or not.
  const std::string config = readFile(server.process->dir() + "/config.txt");
  struct Flood {
    const char* name;
    std::string head;
  };
  for (const Flood& f : {
           Flood{"capital C, not a form",
                 "POST /postData HTTP/1.1\r\nContent-Type: application/octet-stream\r\n"
                 "Transfer-Encoding: Chunked\r\n\r\n"},
           Flood{"form to /postSetup", "POST /postSetup HTTP/1.1\r\nContent-Type: " + kForm +
                                           "\r\nTransfer-Encoding: chunked\r\n\r\n"},
           Flood{"upper case, form to /postData",
                 "POST /postData HTTP/1.1\r\nContent-Type: " + kForm +
                     "\r\nTransfer-Encoding: CHUNKED\r\n\r\n"},
       }) {
    std::size_t bytes = 0;
    const std::string reply = chunkedFlood(server.port, f.head, bytes);
    EXPECT_EQ(statusOf(reply), 413) << f.name << ": " << reply.substr(0, 200);
    EXPECT_LT(bytes, 32u << 20) << f.name << ": the server kept reading";
    figure(std::string("chunked-flood ") + f.name + ": status=" + std::to_string(statusOf(reply)) +
           " body_bytes_sent=" + std::to_string(bytes));
  }
  EXPECT_EQ(readFile(server.process->dir() + "/config.txt"), config);

  ASSERT_TRUE(server.alive()) << server.process->err();
  const ProcessStats after = statsOf(pid);
  figure("hostile-memory: rss_kb rest=" + std::to_string(rest.rssKb) +
         " after=" + std::to_string(after.rssKb) + " peak=" + std::to_string(after.peakKb) +
         " header_bytes_sent=" + std::to_string(sent[0]));
  if (!sanitized()) {
    EXPECT_LT(after.peakKb - rest.rssKb, 32 * 1024) << "the server's memory grew";
    EXPECT_LT(after.rssKb - rest.rssKb, 16 * 1024);
  }
  httplib::Client cli("127.0.0.1", server.port);
  const auto key = cli.Get("/GetBindKey");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->status, 200);
  Direct db;
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata"), "0");
}

// A chunked request and what it must come to.
struct ChunkedRequest {
  const char* name;
  std::string transferEncoding;  // the header's value
  std::string contentType;
  std::string extraHeaders;
  std::string wire;  // the body as sent
  int status;
  bool stored;
};

TEST(FrontDoor, ChunkedBodiesAreDecodedOrRefusedWhateverTheirHeader) {
  Server server;
  const std::string small = reading("CH");
  char size[16];
  std::snprintf(size, sizeof size, "%zx", small.size());
  const std::string wire = std::string(size) + "\r\n" + small + "\r\n0\r\n\r\n";
  const std::string big = "Nodename=CH&lumen=" + std::string(8200, '1');
  std::snprintf(size, sizeof size, "%zx", big.size());
  const std::string bigWire = std::string(size) + "\r\n" + big + "\r\n0\r\n\r\n";
  const std::vector<ChunkedRequest> cases = {
      {"lower case", "chunked", kForm, "", wire, 200, true},
      {"capital", "Chunked", kForm, "", wire, 200, true},
      {"blanks around", " CHUNKED ", kForm, "", wire, 200, true},
      {"with a false length", "chunked", kForm, "Content-Length: 3\r\n", wire, 200, true},
      {"waiting for 100-continue", "chunked", kForm, "Expect: 100-continue\r\n", wire, 200, true},
      {"another coding", "gzip, chunked", kForm, "", wire, 413, false},
      {"not a form", "chunked", "application/octet-stream", "", wire, 413, false},
      {"form over 8192", "chunked", kForm, "", bigWire, 413, false},
      {"bad chunk size", "chunked", kForm, "", "zz\r\n" + small + "\r\n0\r\n\r\n", 413, false},
  };
  for (const ChunkedRequest& c : cases) {
    clearTables();
    RawConnection raw(server.port);
    ASSERT_TRUE(raw.connected());
    raw.send("POST /postData HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + c.contentType +
             "\r\nTransfer-Encoding: " + c.transferEncoding + "\r\n" + c.extraHeaders + "\r\n" +
             c.wire);
    std::string reply = raw.readReply(5000);
    if (statusOf(reply) == 100)
      reply = reply.substr(reply.find("\r\n\r\n") + 4) + raw.readReply(5000);
    EXPECT_EQ(statusOf(reply), c.status) << c.name << ": " << reply.substr(0, 300);
    EXPECT_EQ(rowsOf("CH"), c.stored ? "1" : "0") << c.name;
    if (c.status == 413) {
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.name;
      EXPECT_EQ(raw.readUntilClosed(3000), "") << c.name << ": more after the refusal";
    }
  }
  // Multipart bodies: no route takes them, and they are refused unread.
  RawConnection raw(server.port);
  const std::string part = "--B\r\nContent-Disposition: form-data; name=\"a\"; filename=\"" +
                           std::string(8000, 'x') + "\"\r\n\r\nv\r\n--B--\r\n";
  raw.send(
      "POST /postData HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\n"
      "Content-Length: " +
      std::to_string(part.size()) + "\r\n\r\n" + part);
  EXPECT_EQ(statusOf(raw.readReply(5000)), 413);
  EXPECT_TRUE(server.alive());
}

// The library would compress each reply anew with brotli at its highest
// quality, which costs a worker several times what the page costs to make:
// brotli is never chosen, gzip still is.
TEST(FrontDoor, RepliesAreNeverBrotliCompressed) {
  Server server;
  struct Case {
    const char* acceptEncoding;   // null: no such header
    const char* contentEncoding;  // null: sent as it is
  };
  for (const Case& c : std::vector<Case>{{"gzip, deflate, br", "gzip"},
                                         {"br;q=1.0, gzip;q=0.5", "gzip"},
                                         {"BR", nullptr},
                                         {"br", nullptr},
                                         {nullptr, nullptr}}) {
    RawConnection raw(server.port);
    ASSERT_TRUE(raw.connected());
    const std::string accept =
        c.acceptEncoding ? std::string("Accept-Encoding: ") + c.acceptEncoding + "\r\n" : "";
    raw.send("GET /index.css HTTP/1.1\r\nHost: 127.0.0.1\r\n" + accept + "\r\n");
    const std::string reply = raw.readReply(5000);
    const std::string label = c.acceptEncoding ? c.acceptEncoding : "(none)";
    ASSERT_EQ(statusOf(reply), 200) << label;
    const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
    EXPECT_EQ(head.find("Content-Encoding: br"), std::string::npos) << label;
    if (c.contentEncoding) {
      EXPECT_NE(head.find(std::string("Content-Encoding: ") + c.contentEncoding), std::string::npos)
          << label << ": " << head;
    } else {
      EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << label << ": " << head;
    }
  }
}

TEST(FrontDoor, PipelinedRequestsAreEachAnsweredInOrder) {
  clearTables();
  Server server;
  {
    RawConnection raw(server.port);
    ASSERT_TRUE(raw.connected());
    // Four requests in one write; the last asks to close.
    raw.send(post("/postData", reading("P1")) + post("/postData", reading("P2")) +
             "GET /GetBindKey HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
             post("/postData", reading("P3"), "Connection: close\r\n"));
    const std::vector<std::string> replies = splitReplies(raw.readUntilClosed(5000));
    ASSERT_EQ(replies.size(), 4u);
    for (int i : {0, 1, 3}) {
      EXPECT_EQ(statusOf(replies[i]), 200);
      EXPECT_NE(replies[i].find("[Nodename:P" + std::to_string(i == 3 ? 3 : i + 1) + "]"),
                std::string::npos)
          << "reply " << i << " out of order: " << replies[i];
    }
    EXPECT_EQ(bodyOf(replies[2]), kDefaultBindKey);
    for (const char* name : {"P1", "P2", "P3"}) EXPECT_EQ(rowsOf(name), "1") << name;
  }
  {
    // A request behind one whose head is refused is not read at all.
    RawConnection raw(server.port);
    std::string refused = "GET /GetBindKey HTTP/1.1\r\n";
    for (int i = 0; i < 150; ++i) refused += "X-" + std::to_string(i) + ": v\r\n";
    raw.send(refused + "\r\n" + post("/postData", reading("P4")));
    const std::vector<std::string> replies = splitReplies(raw.readUntilClosed(5000));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(statusOf(replies[0]), 431);
    EXPECT_EQ(rowsOf("P4"), "0");
  }
  {
    // Nor behind one whose header line the library refuses.
    RawConnection raw(server.port);
    raw.send("GET /GetBindKey HTTP/1.1\r\nX-Big: " + std::string(9000, 'h') + "\r\n\r\n" +
             post("/postData", reading("P5")));
    const std::vector<std::string> replies = splitReplies(raw.readUntilClosed(5000));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(statusOf(replies[0]), 400);
    EXPECT_EQ(rowsOf("P5"), "0");
  }
}

TEST(FrontDoor, SlowHeadsEndAtTheirDeadlineAndOtherAddressesAreServed) {
  Server server;
  // 300 connections from one address that send nothing, and 20 that send a
  // header line every second and would never finish.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(server.port));
  std::atomic<bool> done{false};
  std::vector<int> slowStatus(20, 0);
  std::vector<std::int64_t> slowMs(20, 0);
  std::vector<std::thread> slow;
  for (int i = 0; i < 20; ++i) {
    slow.emplace_back([&, i] {
      RawConnection raw(server.port);
      const std::int64_t start = nowMs();
      raw.send("GET /GetBindKey HTTP/1.1\r\n");
      std::string reply;
      for (int line = 0; line < 30 && !done; ++line) {
        if (!raw.send("X-" + std::to_string(line) + ": v\r\n")) break;
        reply = raw.readReply(1000);
        if (!reply.empty()) break;
      }
      slowStatus[i] = statusOf(reply);
      slowMs[i] = nowMs() - start;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Meanwhile a client from another address is served at once, again and
  // again.
  std::int64_t worst = 0;
  int served = 0;
  for (int i = 0; i < 40; ++i) {
    RawConnection other(server.port, "127.0.0.2");
    const std::int64_t start = nowMs();
    other.send("GET /GetBindKey HTTP/1.1\r\nConnection: close\r\n\r\n");
    served += statusOf(other.readReply(5000)) == 200 ? 1 : 0;
    worst = std::max(worst, nowMs() - start);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& t : slow) t.join();
  done = true;
  figure("slow-heads: other_address_served=" + std::to_string(served) +
         "/40 worst_ms=" + std::to_string(worst) +
         " slow_ended_after_ms=" + std::to_string(*std::min_element(slowMs.begin(), slowMs.end())) +
         ".." + std::to_string(*std::max_element(slowMs.begin(), slowMs.end())));
  EXPECT_EQ(served, 40);
  EXPECT_LT(worst, 2000);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(slowStatus[i], 408) << i;
    // The head deadline counts from the first byte, not per read.
    EXPECT_GE(slowMs[i], 9000) << i;
    EXPECT_LT(slowMs[i], 13000) << i;
  }
  EXPECT_TRUE(server.alive());
}

TEST(FrontDoor, ThreadsThatCannotStartLeaveConnectionsWaiting) {
  if (sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than the cap";
  // 512 MiB with 300 slow connections: each gets its thread.
  {
    Server server(512u << 20);
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 300; ++i) {
      slow.push_back(std::make_unique<RawConnection>(server.port));
      slow.back()->send("GET /GetBindKey HTTP/1.1\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ProcessStats full = statsOf(server.process->pid());
    RawConnection other(server.port, "127.0.0.2");
    other.send("GET /GetBindKey HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(other.readReply(3000)), 200);
    EXPECT_GE(full.threads, 300);
    EXPECT_TRUE(server.alive()) << server.process->err();
  }
  // An address space too small for 300 threads: the threads that cannot
  // start leave their connections queued (or, when even the memory for a
  // connection runs out, refused), the process goes on, and once the idle
  // connections are gone it serves again.
  Server server(96u << 20);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(server.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ProcessStats full = statsOf(server.process->pid());
  RawConnection waiting(server.port, "127.0.0.2");
  const std::int64_t start = nowMs();
  waiting.send("GET /GetBindKey HTTP/1.1\r\nConnection: close\r\n\r\n");
  const int queuedStatus = statusOf(waiting.readReply(20000));
  const std::int64_t queuedMs = nowMs() - start;
  EXPECT_LT(full.threads, 300) << "every thread started: the cap did not bite";
  EXPECT_TRUE(queuedStatus == 200 || queuedStatus == 0) << queuedStatus;
  idle.clear();
  int status = 0;
  const std::int64_t end = nowMs() + 10000;
  while (status != 200 && nowMs() < end) {
    RawConnection again(server.port, "127.0.0.2");
    again.send("GET /GetBindKey HTTP/1.1\r\nConnection: close\r\n\r\n");
    status = statusOf(again.readReply(2000));
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  figure("thread-start-failure: address_space_mb=96 threads=" + std::to_string(full.threads) +
         " queued_client_status=" + std::to_string(queuedStatus) +
         " after_ms=" + std::to_string(queuedMs));
  EXPECT_EQ(status, 200) << "not serving after the idle connections left";
  EXPECT_TRUE(server.alive()) << server.process->err();
}

TEST(FrontDoor, SigtermUnderPostingClientsAnswersOrRefusesEveryRequest) {
  clearTables();
  Server server;
  constexpr int kClients = 32;
  struct Sent {
    std::string name;
    int status;
  };
  std::vector<std::vector<Sent>> sent(kClients);
  std::atomic<bool> signalled{false};
  std::atomic<int> afterSignal{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", server.port);
      cli.set_read_timeout(15, 0);
      const std::int64_t end = nowMs() + 8000;
      for (int i = 0; i < 100000 && nowMs() < end; ++i) {
        const std::string name = "T" + std::to_string(c) + "x" + std::to_string(i);
        const auto res = cli.Post("/postData", reading(name), kForm);
        sent[c].push_back({name, res ? res->status : 0});
        if (signalled && res) afterSignal++;
        if (!res && signalled) break;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::int64_t start = nowMs();
  signalled = true;
  const int code = server.process->stop(SIGTERM);
  const std::int64_t stopped = nowMs() - start;
  for (auto& t : clients) t.join();

  EXPECT_EQ(code, 0) << server.process->err();
  EXPECT_LT(stopped, 10000);
  const std::string out = server.process->out();
  EXPECT_NE(out.find("[prerelease]busy number:0"), std::string::npos) << out;
  EXPECT_NE(out.find("[released]"), std::string::npos);
  Direct db;
  long answered = 0, unanswered = 0;
  for (const auto& list : sent) {
    for (const Sent& s : list) {
      if (s.status == 200) {
        answered++;
        EXPECT_EQ(rowsOf(s.name), "1") << s.name << " answered 200 but not stored";
      } else {
        unanswered++;
        EXPECT_EQ(s.status, 0) << s.name;
        EXPECT_EQ(rowsOf(s.name), "0") << s.name << " not answered but stored";
      }
    }
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata"), std::to_string(answered));
  figure("sigterm-32: answered=" + std::to_string(answered) + " refused_unread=" +
         std::to_string(unanswered) + " answered_after_signal=" + std::to_string(afterSignal) +
         " exit_ms=" + std::to_string(stopped) + " exit_code=" + std::to_string(code));
  EXPECT_GT(answered, 0);
}

TEST(FrontDoor, SigintFinishesAStartedHeadAndClosesIdleConnections) {
  Server server;
  RawConnection idle(server.port);
  idle.send("GET /GetBindKey HTTP/1.1\r\n\r\n");
  ASSERT_EQ(statusOf(idle.readReply(3000)), 200);
  RawConnection started(server.port);
  started.send("GET /GetBindKey HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(server.process->pid(), SIGINT);
  // The idle keep-alive connection is closed without a reply.
  const std::int64_t start = nowMs();
  EXPECT_EQ(idle.readUntilClosed(3000), "");
  EXPECT_LT(nowMs() - start, 1500);
  // No new connection is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(RawConnection(server.port).connected());
  // The request whose head had begun is answered, and its connection closed.
  started.send("\r\n");
  const std::string reply = started.readUntilClosed(3000);
  EXPECT_EQ(statusOf(reply), 200) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  EXPECT_EQ(bodyOf(reply), kDefaultBindKey);
  EXPECT_EQ(server.process->waitForExit(5000), 0);
  EXPECT_NE(server.process->out().find("[released]"), std::string::npos);
}

}  // namespace
