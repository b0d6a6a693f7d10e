// Text put into the dashboard's script and into console lines: the escapes
// on their own, then names and bodies from the real database and server.
#include "pages/escape.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "html.h"
#include "support.h"

namespace {

using namespace testing_support;
using namespace std::string_literals;

// Quotes and backslashes get a backslash, while `<` and `>` become hex escapes, because the HTML
// parser looks for `</script` before any script is read and pays no heed to string quotes.
TEST(ScriptString, EscapesWhatCouldEndTheStringOrTheScript) {
  struct Case {
    std::string text, escaped;
  };
  // Bad UTF-8 gives one replacement per byte, not per sequence: the three bytes of the surrogate
  // ED A0 80 become three. Some literals are split because a hex escape takes in every hex digit
  // that follows, so `\xA8` and `b` in one literal would be read as a single number. The `s`
  // suffix keeps a NUL from ending the text.
  for (const Case& c : std::vector<Case>{
           {"ESP0", "ESP0"},
           {"", ""},
           {"\"];alert(document.domain);//", "\\\"];alert(document.domain);//"},
           {"</script><script>x</script>", "\\x3c/script\\x3e\\x3cscript\\x3ex\\x3c/script\\x3e"},
           {"<!--", "\\x3c!--"},
           {"a\\", "a\\\\"},
           {"it's", "it\\'s"},
           {"a\nb\rc\x01\x1f\x7f", "a\\x0ab\\x0dc\\x01\\x1f\\x7f"},
           {"\0x"s, "\\x00x"},
           {"a\xE2\x80\xA8"
            "b\xE2\x80\xA9",
            "a\\u2028b\\u2029"},
           // Well-formed UTF-8 stays as it is: two, three and four bytes.
           {"caf\xC3\xA9 \xE6\xB8\xA9 \xF0\x9F\x8C\xA1",
            "caf\xC3\xA9 \xE6\xB8\xA9 \xF0\x9F\x8C\xA1"},
           {"\xE2\x80\xA7", "\xE2\x80\xA7"},
           // Bytes outside well-formed UTF-8 become the replacement character.
           {"a\xFF"
            "b",
            "a\\uFFFDb"},
           {"\xC0\xAF", "\\uFFFD\\uFFFD"},                        // overlong '/'
           {"\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD"},             // a surrogate
           {"\xF4\x90\x80\x80", "\\uFFFD\\uFFFD\\uFFFD\\uFFFD"},  // past U+10FFFF
           {"\xE6\xB8", "\\uFFFD\\uFFFD"},                        // cut short
           {"\xC3", "\\uFFFD"},
       }) {
    EXPECT_EQ(scriptStringBody(c.text), c.escaped) << c.text;
  }
}

// Whatever the bytes, the escaped text is ASCII-safe inside "..." of a
// script element: well-formed UTF-8, no control byte, no quote or '<'
// without a backslash before it, no U+2028/2029.
TEST(ScriptString, EveryByteAndPairOfBytesComesOutSafe) {
  std::vector<std::string> texts;
  // Every single byte, then every byte followed by one of nine that matter to the escaping, such
  // as a quote, `<`, a backslash, and UTF-8 lead and continuation bytes: 256 * (1 + 9) = 2560
  // texts.
  for (int a = 0; a < 256; ++a) {
    texts.push_back(std::string(1, static_cast<char>(a)));
    for (int b : {0x00, 0x22, 0x3C, 0x5C, 0x80, 0xA8, 0xBF, 0xC3, 0xFF})
      texts.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
  }
  for (const std::string& text : texts) {
    const std::string out = scriptStringBody(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(out[i]);
      ASSERT_FALSE(c < 0x20 || c == 0x7F || c == '<' || c == '>') << "byte " << int(c);
      if (c == '"' || c == '\'') {
        std::size_t backslashes = 0;
        // Counts the unbroken run of backslashes just before the quote. An odd run escapes the
        // quote; in an even one the backslashes escape each other and the quote would end the
        // string. So `\"` passes with one, while `\\"` has two and fails.
        for (std::size_t j = i; j > 0 && out[j - 1] == '\\'; --j) ++backslashes;
        ASSERT_EQ(backslashes % 2, 1u) << out;
      }
    }
    // Escaping what is already safe changes nothing: no byte is left for a
    // later step to misread.
    ASSERT_EQ(scriptStringBody(out), [&] {
      // What a second pass should give: a backslash before each backslash and quote, and all else
      // as it was. For `<` the first pass gives `\x3c` and the second `\\x3c`.
      std::string again;
      for (const char c : out) {
        if (c == '\\' || c == '"' || c == '\'') again += '\\';
        again += c;
      }
      return again;
    }()) << out;
  }
}

// The list is the inside of a script array, without its brackets, so no nodes give an empty
// string. Names are escaped for HTML first and for the script second: a `"` has already become
// `&quot;` and needs no backslash by then.
TEST(DashboardNodeList, OrdinaryNamesGiveTheUnchangedPage) {
  EXPECT_EQ(dashboardNodeList({}), "");
  EXPECT_EQ(dashboardNodeList({"ESP0", "ESP1", "ESP12"}), "\"ESP0\",\"ESP1\",\"ESP12\"");
  EXPECT_EQ(getIndexHTML(dashboardNodeList({"ESP0", "ESP1"})), getIndexHTML("\"ESP0\",\"ESP1\""));
  // Names go into markup too: as HTML text inside the script string.
  EXPECT_EQ(dashboardNodeList({"\"><img src=x onerror=alert(1)>", "a&b", ""}),
            "\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\",\"a&amp;b\",\"\"");
  EXPECT_EQ(dashboardNodeList({"\"];alert(document.domain);//"}),
            "\"&quot;];alert(document.domain);//\"");
}

TEST(ConsoleLine, ShowsControlBytesVisiblyAndKeepsEverythingElse) {
  struct Case {
    std::string text, shown;
  };
  // A control byte is shown as `\x` and two small hex digits. The C1 controls, U+0080 to U+009F,
  // count only as their two UTF-8 bytes: C2 9B is shown as hex, while C2 A0, just past that range,
  // stays as it is.
  for (const Case& c : std::vector<Case>{
           {"Nodename=ESP0&airPressure=1013&lumen=300&humidity=40",
            "Nodename=ESP0&airPressure=1013&lumen=300&humidity=40"},
           {R"({"Nodename": "ESP0", "lumen": 1})", R"({"Nodename": "ESP0", "lumen": 1})"},
           {"a\\x1b", "a\\x1b"},  // a backslash stays a backslash
           {"x\n[Server log]Server begin!", "x\\x0a[Server log]Server begin!"},
           {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
           {"\r\t\0\x7f"s, "\\x0d\\x09\\x00\\x7f"},
           {"\xC2\x9B"
            "2J",
            "\\xc2\\x9b2J"},  // C1 CSI in UTF-8
           {"\x9B", "\x9B"},  // a lone byte is no control
           {"caf\xC3\xA9 \xC2\xA0", "caf\xC3\xA9 \xC2\xA0"},
           {"\xC2", "\xC2"},
       }) {
    EXPECT_EQ(visibleControls(c.text), c.shown);
  }
  EXPECT_FALSE(holdsControlByte("ESP0 caf\xC3\xA9\xFF"));
  // The `s` suffix matters for the NUL: without it the text would be empty and hold no control
  // byte.
  for (const std::string& text : {"a\x01"s, "\0"s, "a\tb"s, "\x7f"s, "x\n"s})
    EXPECT_TRUE(holdsControlByte(text));
}

// The server is an ordinary member, so each test gets its own, and the console output it reads
// holds nothing from other tests. Members are built before SetUp runs, so the tables are cleared
// with the server already up.
class EscapeServer : public ::testing::Test {
 protected:
  void SetUp() override { clearTables(); }
  httplib::Client client() {
    httplib::Client cli("127.0.0.1", server_.port);
    cli.set_read_timeout(10, 0);
    return cli;
  }
  RunningServer server_;
};

TEST_F(EscapeServer, DashboardCarriesHostileNamesOnlyAsEscapedText) {
  Direct db;
  db.exec("INSERT INTO kiv.nodestatus (Nodename, createTime) VALUES ('ESP0', 1)");
  auto plain = client().Get("/");
  ASSERT_TRUE(plain);
  // The exact page for one ordinary name, taken before the hostile names go in.
  EXPECT_EQ(plain->body, getIndexHTML("\"ESP0\""));

  const std::vector<std::string> hostile = {"\"];alert(document.domain);//",
                                            "</script><script>alert(1)</script>",
                                            "\\\"];alert(2);//",
                                            "a\xE2\x80\xA8"
                                            "b",
                                            "x\ny",
                                            "\"><img src=x onerror=alert(3)>"};
  // A prepared statement carries the names as bound data, so quotes and backslashes reach the
  // table unchanged, with no SQL escaping that could alter what is tested.
  for (const std::string& name : hostile) {
    MYSQL_STMT* stmt = mysql_stmt_init(db.handle());
    const std::string sql = "INSERT INTO kiv.nodestatus (Nodename, createTime) VALUES (?, 2)";
    ASSERT_EQ(mysql_stmt_prepare(stmt, sql.c_str(), sql.size()), 0);
    MYSQL_BIND bind{};
    // The binding holds pointers to this variable and to the name's own bytes, so both have to
    // live until the statement has been executed.
    unsigned long length = name.size();
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = const_cast<char*>(name.data());
    bind.buffer_length = length;
    bind.length = &length;
    ASSERT_EQ(mysql_stmt_bind_param(stmt, &bind), 0);
    ASSERT_EQ(mysql_stmt_execute(stmt), 0) << mysql_stmt_error(stmt);
    mysql_stmt_close(stmt);
  }
  auto page = client().Get("/");
  ASSERT_TRUE(page);
  const std::string head = getIndexHTML("");
  // The 7 is the length of `nodes=[`, so the list starts right after the bracket. In the page
  // without nodes, the text after the list starts at this same place.
  const std::size_t listStart = head.find("nodes=[") + 7;
  // Measured from the end, because searching for the closing bracket could stop at one inside a
  // name. If the empty page has 100 bytes and its list starts at 40, 60 bytes follow it; a page of
  // 130 bytes then has its list from 40 to 70.
  const std::size_t listEnd = page->body.size() - (head.size() - listStart);
  ASSERT_LT(listStart, listEnd);
  // Everything around the list is the page's own text.
  EXPECT_EQ(page->body.substr(0, listStart), head.substr(0, listStart));
  EXPECT_EQ(page->body.substr(listEnd), head.substr(listStart));
  const std::string list = page->body.substr(listStart, listEnd - listStart);
  // In the order the database lists them, as the page does.
  std::vector<std::string> expected;
  for (const auto& row : db.rows("SELECT Nodename FROM kiv.nodestatus")) expected.push_back(row[0]);
  // All the hostile names and ESP0, so that no name was lost on its way into the table.
  ASSERT_EQ(expected.size(), hostile.size() + 1);
  EXPECT_EQ(list, dashboardNodeList(expected));
  // The comparison above uses the same function as the expected value, so these look for the raw
  // characters themselves.
  EXPECT_EQ(list.find('<'), std::string::npos) << list;
  EXPECT_EQ(list.find('\n'), std::string::npos) << list;
  EXPECT_EQ(list.find("\xE2\x80\xA8"), std::string::npos) << list;
  // The node routes keep the names as they are.
  auto names = client().Get("/GetNodeNameList");
  ASSERT_TRUE(names);
  EXPECT_NE(names->body.find("\"</script><script>alert(1)</script>\""), std::string::npos);
}

// The rule covers the node's name alone: a control byte in another field (`note`) is accepted, and
// so is a name with non-ASCII letters. DEL (0x7F) counts as a control byte, like those below 0x20.
TEST_F(EscapeServer, NodenameWithAControlByteIsRefusedAndNothingIsStored) {
  struct Case {
    std::string body;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"Nodename=ESP\x01&airPressure=1&lumen=2&humidity=3", 400},
           {"Nodename=a\tb&airPressure=1&lumen=2&humidity=3", 400},
           {"Nodename=\x7f&airPressure=1&lumen=2&humidity=3", 400},
           {"Nodename=ESP\n&airPressure=1&lumen=2&humidity=3", 400},
           {"Nodename=\0&airPressure=1&lumen=2&humidity=3"s, 400},
           {"Nodename=caf\xC3\xA9&airPressure=1&lumen=2&humidity=3", 200},
           {"Nodename=ESP1&airPressure=1&lumen=2&humidity=3&note=a\x01", 200},
       }) {
    // Emptied before each case, so the count afterwards is 1 or 0 for this request alone.
    clearTables();
    auto res = client().Post("/postData", c.body, "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(Direct().scalar("SELECT count(*) FROM kiv.nodedata"), c.status == 200 ? "1" : "0");
    if (c.status == 400) {
      EXPECT_EQ(res->body, "Nodename holds a control byte; node names are printable text\n");
    }
  }
}

TEST_F(EscapeServer, ConsoleLinesShowControlBytesAndCannotBeForged) {
  // The line feed tries to start a console line that looks like the server's own, and the escape
  // sequences after it would clear the terminal and set its title if they were printed raw.
  const std::string body = "Nodename=ESP0&humidity=1\n[Server log]Server begin!\x1b[2J\x1b]0;t\x07";
  auto res = client().Post("/postData", body, "text/plain");
  ASSERT_TRUE(res);
  // The path arrives percent-encoded and is decoded before it is logged: `%1b%5b2J%0a` is ESC,
  // `[2J` and a line feed. It has no route, so the request ends up among the errors as a 404.
  auto odd = client().Get("/%1b%5b2J%0aServer-error:x");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, 404);
  const std::string out = server_.process->out();
  const std::string err = server_.process->err();
  // The line feeds at both ends of the searched text prove that the whole body stands on one
  // console line.
  EXPECT_NE(out.find("\nNodename=ESP0&humidity=1\\x0a[Server log]Server begin!\\x1b[2J\\x1b]0;t"
                     "\\x07\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  // The ESC at the end ties the search to the posted text, so a plain line with the same words
  // does not count.
  EXPECT_EQ(out.find("\n[Server log]Server begin!\x1b"), std::string::npos);
  EXPECT_NE(err.find("Server-error:GET\t/\\x1b[2J\\x0aServer-error:x\tstatus:404\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

}  // namespace
