// The server's own copies of ECharts and the icon font (their routes, bytes
// and caching), the `assets` and `refreshSeconds` settings, the pages that
// each setting makes; against the real server and test database.
#include "pages/assets.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "html.h"
#include "support.h"

namespace {

using testing_support::configFor;
using testing_support::freePort;
using testing_support::RunningServer;
using testing_support::ServerProcess;

// The pins of assets/integrity.txt in the source tree: name -> integrity.
std::map<std::string, std::string> committedPins() {
  // The path comes from the environment, so the tests do not depend on the directory they are
  // started in.
  const char* source = std::getenv("KIV_SOURCE_DIR");
  std::map<std::string, std::string> pins;
  if (source == nullptr) {
    // ADD_FAILURE rather than FAIL or ASSERT, because those return without a value and this
    // function has to return a map. The caller goes on with an empty one.
    ADD_FAILURE() << "KIV_SOURCE_DIR is not set: run the tests through scripts/test";
    return pins;
  }
  // A file that cannot be opened raises no error here: the loop does not run and the map stays
  // empty, which the size check in `ServeThePinnedBytesWithTypeAndCaching` then reports.
  std::ifstream in(std::string(source) + "/assets/integrity.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, integrity;
    // The first two words of the line are taken, split at white space; anything after them is
    // ignored.
    fields >> name >> integrity;
    pins[name] = integrity;
  }
  return pins;
}

// The Subresource Integrity value of `bytes`: "sha384-" and the base64 of
// their SHA-384, computed here independently of the build's check.
std::string integrityOf(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha384(), nullptr);
  // Base64 turns each 3 bytes, or a part of 3, into 4 characters. For the 48 bytes of a SHA-384
  // that is 4 * ((48 + 2) / 3) = 64, and one more for the NUL that EVP_EncodeBlock writes at the
  // end.
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                      static_cast<int>(length));
  // The count returned leaves out the NUL, so this cuts it off; otherwise the comparison with a
  // pin would fail on an invisible last byte.
  base64.resize(static_cast<std::size_t>(written));
  return "sha384-" + base64;
}

struct ServedFile {
  std::string name;  // in assets/integrity.txt
  std::string route;
  std::string contentType;
};

// Must name the same files as assets/integrity.txt: the test compares the two sizes and then looks
// up each name among the pins.
const std::vector<ServedFile> kServedFiles = {
    {"echarts", "/assets/echarts.min.js", "text/javascript"},
    {"iconcss", "/assets/material-symbols-outlined.css", "text/css"},
    {"iconfont", "/assets/material-symbols-outlined.woff2", "font/woff2"},
    {"uplot", "/assets/uPlot.iife.min.js", "text/javascript"},
    {"uplotcss", "/assets/uPlot.min.css", "text/css"},
};

// One server serves the whole suite, started before its first test and stopped after its last.
// That works because the tests here only read from it; one that changed the server's state would
// be seen by those that run later.
class AssetRoutes : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<RunningServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  // A failed assertion in SetUp keeps the test body from running, so a build without copies gives
  // this one message instead of a row of failed requests.
  void SetUp() override {
    ASSERT_TRUE(haveServerCopies())
        << "this build embeds no copies: npm could not fetch the pinned packages when it was built";
  }
  httplib::Client client() const { return httplib::Client("127.0.0.1", server_->port); }
  static std::unique_ptr<RunningServer> server_;
};

std::unique_ptr<RunningServer> AssetRoutes::server_;

TEST_F(AssetRoutes, ServeThePinnedBytesWithTypeAndCaching) {
  const std::map<std::string, std::string> pins = committedPins();
  // Catches a pin added without a row in `kServedFiles`, which the loop below would never visit.
  // It also stops here when the pins could not be read, before `pins.at` could throw.
  ASSERT_EQ(pins.size(), kServedFiles.size());
  for (const ServedFile& file : kServedFiles) {
    SCOPED_TRACE(file.route);
    // Chromium asks for brotli; the reply is the file itself either way.
    auto res = client().Get(file.route, {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), file.contentType);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "public, max-age=86400");
    // The tag is the pin itself in double quotes, so it changes exactly when the pinned bytes do.
    EXPECT_EQ(res->get_header_value("ETag"), "\"" + pins.at(file.name) + "\"");
    // Hashes the body as received. A compressed reply that the client had not unpacked would give
    // another hash, and so would a truncated one.
    EXPECT_EQ(integrityOf(res->body), pins.at(file.name));

    auto head = client().Head(file.route);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // HEAD has to announce the length that GET sends, though its own body is empty.
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(res->body.size()));
    EXPECT_TRUE(head->body.empty());

    // Both ends of a byte range are included, so 100-199 is 100 bytes, the same as `substr(100,
    // 100)`.
    auto part = client().Get(file.route, {{"Range", "bytes=100-199"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, res->body.substr(100, 100));
  }
  // The stylesheet finds the font file beside it.
  auto css = client().Get("/assets/material-symbols-outlined.css");
  ASSERT_TRUE(css);
  EXPECT_NE(css->body.find("url(\"./material-symbols-outlined.woff2\")"), std::string::npos);
}

TEST_F(AssetRoutes, IfNoneMatchGetsNotModifiedOnlyForTheFilesOwnTag) {
  const std::string tag = "\"" + committedPins()["echarts"] + "\"";
  struct Case {
    std::string ifNoneMatch;
    int status;
  };
  // A match may be weak (`W/`), stand anywhere in a list, or be `*`. The shortened tag drops the
  // closing quote and the last four base64 characters and then closes the quote again, so a
  // comparison by prefix would wrongly answer 304. The last row is a real tag, but of another
  // file.
  const std::vector<Case> cases = {
      {tag, 304},
      {"W/" + tag, 304},
      {"\"other\", " + tag, 304},
      {"*", 304},
      {"\"other\"", 200},
      {tag.substr(0, tag.size() - 5) + "\"", 200},
      {"\"" + committedPins()["iconcss"] + "\"", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ifNoneMatch);
    auto res = client().Get("/assets/echarts.min.js", {{"If-None-Match", c.ifNoneMatch}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // The tag is sent with the 304 as well as with the 200.
    EXPECT_EQ(res->get_header_value("ETag"), tag);
    if (c.status == 304) {
      EXPECT_TRUE(res->body.empty());
    }
  }
}

// Near misses of the real routes: the bare directory, similar names, and a real route with more
// path after it. They would be served if routes were matched by prefix or by part of the name.
TEST_F(AssetRoutes, OtherPathsUnderAssetsAreNotFound) {
  for (const std::string path :
       {"/assets/", "/assets/echarts.js", "/assets/outlined.css", "/assets/echarts.min.js/x",
        "/assets/material-symbols-rounded.woff2"}) {
    auto res = client().Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
}

struct SettingsCase {
  std::string name;
  Record config;
  // The expected result of
  std::string check;  // checkPageSettings
  // For a refused value, this and `refreshSeconds` hold what `pageSettingsOf` falls back to: the
  // network's copies and 5 seconds.
  bool networkCopies;
  int refreshSeconds;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class PageSettingsOfConfig : public testing::TestWithParam<SettingsCase> {};

TEST_P(PageSettingsOfConfig, AreCheckedAndRead) {
  ASSERT_TRUE(haveServerCopies()) << "this build embeds no copies";
  const SettingsCase& c = GetParam();
  // Checking and reading are separate calls, and reading does not depend on the check: a refused
  // config still has to give usable settings.
  EXPECT_EQ(checkPageSettings(c.config), c.check);
  const PageSettings settings = pageSettingsOf(c.config);
  EXPECT_EQ(settings.networkCopies, c.networkCopies);
  // Expected for every row, `local` or not: no config in the table turns the server's copies off.
  EXPECT_TRUE(settings.serverCopies);
  EXPECT_EQ(settings.refreshSeconds, c.refreshSeconds);
}

// Compared as whole strings, both with the result of the check and with what the server prints
// when it refuses to start.
const char kBadAssets[] = "assets should be network or local";
const char kBadRefresh[] = "refreshSeconds should be a number from 0 to 3600";

// The rows sit on both sides of the limits: 0 and 3600 pass, -1 and 3601 do not. `+5` and `5s`
// show that only plain digits count, and the twenty nines exceed a 64-bit integer, so a conversion
// that overflowed would show up here.
INSTANTIATE_TEST_SUITE_P(
    Settings, PageSettingsOfConfig,
    testing::Values(
        SettingsCase{"Absent", {{"serverPort", "8080"}}, "ok", true, 5},
        SettingsCase{"Network", {{"assets", "network"}}, "ok", true, 5},
        SettingsCase{"Local", {{"assets", "local"}}, "ok", false, 5},
        SettingsCase{"CapitalLocal", {{"assets", "Local"}}, kBadAssets, true, 5},
        SettingsCase{"Cdn", {{"assets", "cdn"}}, kBadAssets, true, 5},
        SettingsCase{"RefreshOff", {{"refreshSeconds", "0"}}, "ok", true, 0},
        SettingsCase{
            "RefreshHour", {{"refreshSeconds", "3600"}, {"assets", "local"}}, "ok", false, 3600},
        SettingsCase{"RefreshOverAnHour", {{"refreshSeconds", "3601"}}, kBadRefresh, true, 5},
        SettingsCase{"RefreshWithUnit", {{"refreshSeconds", "5s"}}, kBadRefresh, true, 5},
        SettingsCase{"RefreshNegative", {{"refreshSeconds", "-1"}}, kBadRefresh, true, 5},
        SettingsCase{"RefreshSigned", {{"refreshSeconds", "+5"}}, kBadRefresh, true, 5},
        SettingsCase{
            "RefreshHuge", {{"refreshSeconds", "99999999999999999999"}}, kBadRefresh, true, 5}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

TEST(PageSettingsAtStart, ABadValueStopsTheStartWithItsReason) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"assets=everywhere", kBadAssets},
      {"refreshSeconds=often", kBadRefresh},
  };
  for (const auto& [pair, reason] : cases) {
    SCOPED_TRACE(pair);
    const int port = freePort();
    ServerProcess server(configFor(std::to_string(port)) + "&" + pair);
    // Wait first, then read the output: before the process has ended, the text could still be
    // incomplete.
    EXPECT_EQ(server.waitForExit(), 0);
    // The whole output is compared, so the server must print the reason and nothing else before it
    // stops.
    EXPECT_EQ(server.out(), "[error]errormessage:" + reason + "\n");
  }
}

// Each setting gives the pages their sources: the network's (with the pinned
// integrity), the server's, or the network's with the server's as fallback.
TEST(PagesOfSettings, LinkTheSourcesTheSettingsName) {
  const std::string pin = committedPins()["echarts"];
  const std::string cdn =
      "src=\"https://cdn.jsdelivr.net/npm/echarts@4.3.0/dist/echarts.min.js\" "
      "integrity=\"" +
      pin + "\" crossorigin=\"anonymous\"";
  const std::string font =
      "href=\"https://fonts.googleapis.com/css2?family=Material+Symbols+Outlined";
  const std::string ownScript = "\"/assets/echarts.min.js\"";
  const std::string ownFont = "\"/assets/material-symbols-outlined.css\"";
  struct Case {
    std::string name;
    PageSettings settings;
    bool network;
    bool server;
  };
  // The settings are given in the order network copies, server copies, refresh seconds. The two
  // flags after them say which sources the pages must link.
  const std::vector<Case> cases = {
      {"network only", {true, false, 5}, true, false},
      {"network with fallback", {true, true, 5}, true, true},
      {"local", {false, true, 5}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chart = getGraphContent("1", "2", c.settings);
    const std::string dashboard = getIndexHTML("", c.settings);
    // Comparing the search result with the flag tests both directions: a source that is set has to
    // be there, and one that is not has to be absent.
    EXPECT_EQ(chart.find(cdn) != std::string::npos, c.network);
    EXPECT_EQ(dashboard.find(font) != std::string::npos, c.network);
    EXPECT_EQ(chart.find(ownScript) != std::string::npos, c.server);
    EXPECT_EQ(dashboard.find(ownFont) != std::string::npos, c.server);
    // The chart page links no icon font, whatever the settings.
    EXPECT_EQ(chart.find("googleapis"), std::string::npos);
    // With local copies the pages must load nothing from elsewhere, so not even the start of an
    // outside address may appear.
    if (!c.network) {
      EXPECT_EQ(chart.find("https:"), std::string::npos);
      EXPECT_EQ(dashboard.find("https:"), std::string::npos);
    }
  }
  // The refresh interval reaches the chart page and the status frames.
  EXPECT_NE(getGraphContent("", "", {true, true, 17}).find("var kivRefreshSeconds = 17;"),
            std::string::npos);
  EXPECT_NE(getStatusHTML({true, true, 0}).find("var kivRefreshSeconds = 0;"), std::string::npos);
  // A server without settings serves the pages of the default settings.
  EXPECT_EQ(getGraphContent("1", "2"), getGraphContent("1", "2", defaultPageSettings()));
}

}  // namespace
