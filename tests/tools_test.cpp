/*
 * Checks how config.txt is validated at start-up, written, echoed and merged from a setup body,
 * and how receipts and time stamps are formed. Tests that touch files work in a temporary folder
 * and compare exact messages, bytes or modes. The start-up check takes its connect function as an
 * argument: stubConnect records what it got in lastTrial and answers with trialSucceeds, so tests
 * that read the record reset both first, while two tests pass mysqlTrialConnect and need the test
 * database. The helpers at the end hold tasks at a gate and poll for a condition, with time limits
 * so that a missed event does not hang the run.
 */
#include "tools.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using testing_support::makeTempDir;
using testing_support::readFile;
using testing_support::writeFile;

// What the stubbed trial connection saw; the stub stands in for the
// database so that the file handling and the order of tests are checked
// without one (the real connection is tested below).
struct TrialCall {
  // Counts the calls so that a test can tell a refusal before the trial connection (0) from one
  // after it (1).
  int calls = 0;
  std::string host, user, password, database;
  unsigned int port = 0;
};
// stubConnect is a free function, so its record and its answer live outside it. Both outlast a
// test and must be set again before each use.
TrialCall lastTrial;
bool trialSucceeds = true;

bool stubConnect(const std::string& host, const std::string& user, const std::string& password,
                 const std::string& database, unsigned int port) {
  lastTrial.calls++;
  lastTrial.host = host;
  lastTrial.user = user;
  lastTrial.password = password;
  lastTrial.database = database;
  lastTrial.port = port;
  return trialSucceeds;
}

// Holds the five settings the check needs, all filled. Cases append to it, so it has no separator
// at its end.
const std::string kGood =
    "serverPort=8080&SQLserverip=127.0.0.1&SQLserverPort=3306&username=monitor&password=pw";

struct CheckCase {
  const char* name;
  std::string file;
  // What the stub answers if it is asked; without effect in cases that expect no trial call.
  bool connects;
  std::string expected;
  // Pins the order of the checks: 0 means the file was refused before any connection was tried, 1
  // that it got as far as the trial.
  int trialCalls;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CheckCase. Without it a parameter is printed as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class InitCheckTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(InitCheckTable, GivesTheMessageOfTheFirstFailedTest) {
  const std::string dir = makeTempDir();
  writeFile(dir + "/config.txt", GetParam().file);
  // Clears the call count left by the previous case, or the comparison of trialCalls would add up
  // over the table.
  lastTrial = TrialCall{};
  trialSucceeds = GetParam().connects;
  json config;
  EXPECT_EQ(initCheckFile(config, dir + "/config.txt", stubConnect), GetParam().expected);
  EXPECT_EQ(lastTrial.calls, GetParam().trialCalls);
  std::system(("rm -rf " + dir).c_str());
}

// Several cases hold two faults to fix which one is reported. With ports "abc" and "xyz" the
// message names serverPort. With -1 and -5 both texts convert, the trial runs, and then
// SQLserverPort is named first. 2147483648 is one above the int limit and is refused before the
// trial, while "80abc" reads as 80 and passes. The non-ASCII bindKey is two bytes plus 14 letters,
// so its length of 16 is right and only the character test can fail. The case names become test
// names, so they must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Messages, InitCheckTable,
    ::testing::Values(
        CheckCase{"EmptyObject", "{}", true, "config.txt is empty", 0},
        CheckCase{"BlankLines", "\n  \r\n\n", true, "config.txt is empty", 0},
        CheckCase{"TrailingSeparator", kGood + "&", true, "config.txt not full fill", 0},
        CheckCase{"TrailingComma", kGood + ",", true, "config.txt not full fill", 0},
        CheckCase{"EmptyUsername",
                  "serverPort=8080&SQLserverip=h&SQLserverPort=1&username=&password=p", true,
                  "config.txt not full fill", 0},
        CheckCase{"OnlyServerPort", "serverPort=8080", true, "SQLserverPort should be a number", 0},
        CheckCase{"BothPortsWords",
                  "serverPort=abc&SQLserverip=h&SQLserverPort=xyz&username=u&password=p", true,
                  "serverPort should be a number", 0},
        CheckCase{"ServerPortTooLarge",
                  "serverPort=2147483648&SQLserverip=h&SQLserverPort=1&username=u&password=p", true,
                  "serverPort out of range(0-2147483647)", 0},
        CheckCase{"SqlPortWord",
                  "serverPort=1&SQLserverip=h&SQLserverPort=abc&username=u&password=p", true,
                  "SQLserverPort should be a number", 0},
        CheckCase{"SqlPortTooLarge",
                  "serverPort=1&SQLserverip=h&SQLserverPort=99999999999&username=u&password=p",
                  true, "SQLserverPort out of range(0-2147483647)", 0},
        CheckCase{"LowerCaseKey",
                  "serverport=8080&SQLserverip=h&SQLserverPort=1&username=u&password=p", true,
                  "serverPort should be a number", 0},
        CheckCase{"ByteOrderMark", "\xEF\xBB\xBF" + kGood, true, "serverPort should be a number",
                  0},
        CheckCase{"ConnectRefused", kGood, false, "database connect error", 1},
        CheckCase{"NegativeSqlPortAfterTrial",
                  "serverPort=-1&SQLserverip=h&SQLserverPort=-5&username=u&password=p", true,
                  "SQLserverPort out of range(0-2147483647)", 1},
        CheckCase{"NegativeServerPortAfterTrial",
                  "serverPort=-1&SQLserverip=h&SQLserverPort=5&username=u&password=p", true,
                  "serverPort out of range(0-2147483647)", 1},
        CheckCase{"PortWithTrailingLetters",
                  "serverPort=80abc&SQLserverip=h&SQLserverPort=1&username=u&password=p", true,
                  "ok", 1},
        CheckCase{"PortAboveTcpRange",
                  "serverPort=70000&SQLserverip=h&SQLserverPort=1&username=u&password=p", true,
                  "ok", 1},
        CheckCase{"JsonOverLines",
                  "{\n\"serverPort\": \"8080\",\r\n\"SQLserverip\": \"127.0.0.1\",\n"
                  "\"SQLserverPort\": \"3306\",\n\"username\": \"monitor\",\n"
                  "\"password\": \"pw\"\n}\n",
                  true, "ok", 1},
        CheckCase{"BindKeyTooShort", kGood + "&bindKey=short", true,
                  "bindKey should be 16 ASCII characters", 0},
        CheckCase{"BindKeyNotAscii",
                  kGood + "&bindKey=\xC3\xA4"
                          "bcdefghijklmno",
                  true, "bindKey should be 16 ASCII characters", 0},
        CheckCase{"BindKeyOfSixteen", kGood + "&bindKey=0123456789abcdef", true, "ok", 1}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// The optional key table is what reaches the connect function as the database name.
TEST(InitCheck, PassesTheSettingsToTheTrialConnection) {
  const std::string dir = makeTempDir();
  writeFile(dir + "/config.txt", kGood + "&table=other");
  lastTrial = TrialCall{};
  trialSucceeds = true;
  json config;
  ASSERT_EQ(initCheckFile(config, dir + "/config.txt", stubConnect), "ok");
  EXPECT_EQ(lastTrial.host, "127.0.0.1");
  EXPECT_EQ(lastTrial.user, "monitor");
  EXPECT_EQ(lastTrial.password, "pw");
  EXPECT_EQ(lastTrial.database, "other");
  // The port reaches the trial as a number, while the record below keeps the text of the file.
  EXPECT_EQ(lastTrial.port, 3306u);
  EXPECT_EQ(config.record.at("serverPort"), "8080");
  std::system(("rm -rf " + dir).c_str());
}

TEST(InitCheck, LinesWithoutSeparatorRunTogether) {
  const std::string dir = makeTempDir();
  writeFile(dir + "/config.txt",
            "serverPort=8080\nSQLserverip=127.0.0.1&SQLserverPort=3306&username=u&password=p");
  lastTrial = TrialCall{};
  trialSucceeds = true;
  json config;
  EXPECT_EQ(initCheckFile(config, dir + "/config.txt", stubConnect), "ok");
  EXPECT_EQ(config.record.at("serverPort"), "8080SQLserverip127.0.0.1");
  EXPECT_EQ(config.record.count("SQLserverip"), 0u);
  EXPECT_EQ(lastTrial.host, "");
  std::system(("rm -rf " + dir).c_str());
}

// A missing file is reported like an empty one, and the check leaves a new file behind. Mode 0600
// matters because the database password goes into it.
TEST(InitCheck, CreatesAMissingFileEmptyAndPrivate) {
  const std::string dir = makeTempDir();
  json config;
  EXPECT_EQ(initCheckFile(config, dir + "/config.txt", stubConnect), "config.txt is empty");
  struct stat info {};
  ASSERT_EQ(::stat((dir + "/config.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  // The mask keeps the permission bits; st_mode also carries the file type.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::system(("rm -rf " + dir).c_str());
}

TEST(InitCheck, RealTrialConnection) {
  const auto& db = testing_support::database();
  // Everything but the password, which each case adds, so that a refusal comes from the password
  // or the table and not from another setting.
  const std::string account = "SQLserverip=127.0.0.1&SQLserverPort=" + db.port +
                              "&username=" + db.user + "&serverPort=8080";
  struct Case {
    std::string extra;
    const char* expected;
  };
  for (const Case& c :
       {Case{"&password=" + db.password, "ok"},
        Case{"&password=" + db.password + "&table=kiv", "ok"},
        Case{"&password=" + db.password + "&table=nosuchdb", "database connect error"},
        Case{"&password=wrong", "database connect error"}}) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/config.txt", account + c.extra);
    json config;
    // The same message covers a wrong password and an unknown database; the cases differ only in
    // what they append, hence the extra text in the output.
    EXPECT_EQ(initCheckFile(config, dir + "/config.txt", mysqlTrialConnect), c.expected) << c.extra;
    std::system(("rm -rf " + dir).c_str());
  }
}

TEST(InitCheck, AnUnreachableFirstDatabaseIsCheckedOnTheFallbacksInTurn) {
  const auto& db = testing_support::database();
  // The two dead ports may turn out equal; the cases need only that nothing listens there.
  const std::string dead = std::to_string(testing_support::freePort());
  const std::string deadToo = std::to_string(testing_support::freePort());
  const std::string account =
      "serverPort=8080&username=" + db.user + "&password=" + db.password + "&SQLserverip=127.0.0.1";
  struct Case {
    std::string settings;
    const char* expected;
  };
  for (const Case& c : {
           // Fallbacks are written as address/port and separated by ';'. In the third case the
           // first database and the first fallback are both dead and the second fallback answers,
           // so the result is "ok". The last case shows that a dead fallback does no harm while
           // the first database answers.
           Case{"&SQLserverPort=" + dead, "database connect error"},
           Case{"&SQLserverPort=" + dead + "&SQLfailover=127.0.0.1/" + db.port, "ok"},
           Case{"&SQLserverPort=" + dead + "&SQLfailover=127.0.0.1/" + deadToo + ";127.0.0.1/" +
                    db.port,
                "ok"},
           Case{"&SQLserverPort=" + dead + "&SQLfailover=127.0.0.1/" + deadToo,
                "database connect error"},
           Case{"&SQLserverPort=" + db.port + "&SQLfailover=127.0.0.1/" + dead, "ok"},
       }) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/config.txt", account + c.settings);
    json config;
    EXPECT_EQ(initCheckFile(config, dir + "/config.txt", mysqlTrialConnect), c.expected)
        << c.settings;
    std::system(("rm -rf " + dir).c_str());
  }
}

TEST(Cti, ConvertsLikeTheStandardConversion) {
  // Conversion is decimal, skips leading blanks and stops at the first character that does not
  // fit: "08080" is 8080 and not octal, "80abc" is 80, and "0x50" is 0 because it stops at the x.
  EXPECT_EQ(cti("8080"), 8080);
  EXPECT_EQ(cti("08080"), 8080);
  EXPECT_EQ(cti("  +42"), 42);
  EXPECT_EQ(cti("-7"), -7);
  EXPECT_EQ(cti("80abc"), 80);
  EXPECT_EQ(cti("0x50"), 0);
  EXPECT_EQ(cti("2147483647"), 2147483647);
  // Text without a leading number and a number that does not fit an int throw different types, so
  // a caller can tell "should be a number" from "out of range".
  EXPECT_THROW(cti(""), std::invalid_argument);
  EXPECT_THROW(cti("abc"), std::invalid_argument);
  EXPECT_THROW(cti("2147483648"), std::out_of_range);
  EXPECT_THROW(cti("-2147483649"), std::out_of_range);
}

TEST(WriteSetup, StoresTheBodyExactlyWithPrivateMode) {
  const std::string dir = makeTempDir();
  const std::string path = dir + "/config.txt";
  // The old text is longer than the new one, so a write that failed to truncate would leave a
  // tail, and the mode set next is wider than the one expected, so keeping it would show as well.
  writeFile(path, "old content that is longer than the new one");
  ::chmod(path.c_str(), 0644);
  writeSetupFile(path, "serverPort=1&password=a+b%21");
  // The '+' and "%21" have to come back untouched: the body is stored as it came, without form
  // decoding.
  EXPECT_EQ(readFile(path), "serverPort=1&password=a+b%21");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // An empty body is stored too and leaves an empty file, not the old settings.
  writeSetupFile(path, "");
  EXPECT_EQ(readFile(path), "");
  std::system(("rm -rf " + dir).c_str());
}

TEST(WriteSetup, ConcurrentWritersLeaveOneWholeBody) {
  const std::string dir = makeTempDir();
  const std::string path = dir + "/config.txt";
  std::vector<std::string> bodies;
  // Eight bodies of one repeated letter each, long enough that overlapping writes could mix. The
  // vector is complete before the threads start, as they hold references to its elements.
  for (char c = 'a'; c <= 'h'; ++c) bodies.push_back(std::string(100000, c));
  std::vector<std::thread> writers;
  for (const auto& body : bodies)
    writers.emplace_back([&path, &body] { writeSetupFile(path, body); });
  for (auto& w : writers) w.join();
  const std::string result = readFile(path);
  // Which writer comes last is open, so the test asks only for one whole body: the full length,
  // and every character equal to the first.
  ASSERT_EQ(result.size(), 100000u);
  EXPECT_EQ(result, std::string(100000, result[0]));
  std::system(("rm -rf " + dir).c_str());
}

// A value runs to the next '&', so "password=p=q" loses all of "p=q", and an encoded "%26" does
// not end it. Each occurrence is emptied, and only where the whole key matches: xpassword and
// password2 keep their values.
TEST(SetupEcho, LeavesOutOnlyThePasswordValue) {
  struct Case {
    std::string body, echo;
  };
  for (const Case& c : {
           Case{"serverPort=8080&password=secret&username=root",
                "serverPort=8080&password=&username=root"},
           Case{"serverPort=8080&password=se%26cret", "serverPort=8080&password="},
           Case{"password=x", "password="},
           Case{"xpassword=1&password2=2", "xpassword=1&password2=2"},
           Case{"password", "password"},
           Case{"a=1&password=p=q&password=r&b", "a=1&password=&password=&b"},
           Case{"", ""},
           Case{"&&", "&&"},
       }) {
    EXPECT_EQ(setupEcho(c.body), c.echo) << c.body;
  }
}

// These bodies are not plain form text, but the parser behind config.txt would still find a
// password in them. The echo has to follow that parser: line ends vanish, so "pass\nword=S" sets
// password, and in "password=S\nuser=1" the second line belongs to the value and is cut with it.
TEST(SetupEcho, NeverShowsAValueTheNextStartTakesAsAPassword) {
  struct Case {
    std::string body, echo;
  };
  for (const Case& c : {
           Case{"password:S", "password:"},
           Case{"{\"password\":\"S\"}", "{\"password\":"},
           Case{"{\"serverPort\": \"1\", \"password\": \"S\", \"username\": \"u\"}",
                "{\"serverPort\": \"1\", \"password\":, \"username\": \"u\"}"},
           Case{"x=1,password=S", "x=1,password="},
           Case{"x=1,password=S&username=u",
                "x=1,password="
                "&username=u"},
           Case{"pass word=S", "pass word="},
           Case{"'password'=S", "'password'="},
           Case{"pass\nword=S", "pass\nword="},
           Case{"pass\r\nword=S&a=1", "pass\r\nword=&a=1"},
           Case{"password=S\nuser=1", "password="},
           Case{"password=a:b=c", "password="},
           Case{"adminPassword=A&password=B", "adminPassword=&password="},
           // The form's own rule stays: up to the next '&', commas included.
           Case{"password=a,b&c=1", "password=&c=1"},
           Case{"passwordx:S,password2=T", "passwordx:S,password2=T"},
       }) {
    EXPECT_EQ(setupEcho(c.body), c.echo) << c.body;
    // Reads the echo back as the start would and requires both passwords to be empty, which also
    // covers a case whose expected text was written wrongly. A key that is absent reads as empty
    // too.
    json echoed;
    std::string joined;
    // The start joins the lines before it parses, so the line ends have to go here as well, or a
    // key split over two lines would be missed.
    for (const char ch : setupEcho(c.body))
      if (ch != '\n' && ch != '\r') joined += ch;
    echoed.json_to_map(joined);
    EXPECT_EQ(echoed.record["password"], "") << c.body;
    EXPECT_EQ(echoed.record["adminPassword"], "") << c.body;
  }
}

// An empty result means the body may be stored. Missing keys are reported one at a time: a body
// with only serverPort and password is told about SQLserverip, though more are absent. In the case
// with "80x80" and "abc" the first reads as 80, so the complaint is about SQLserverPort.
TEST(SetupProblem, RefusesWhatTheNextStartWouldRefuseOrReadDifferently) {
  const std::string good =
      "serverPort=8080&SQLserverip=127.0.0.1&SQLserverPort=3306&username=monitor&password=pw";
  struct Case {
    std::string body;
    // Says whether the body came as form data. Then '%' and '+' are refused as escapes; in the
    // JSON case the flag is false and the password "a+b" passes.
    bool form;
    std::string problem;
  };
  for (const Case& c : std::vector<Case>{
           {good, true, ""},
           {good + "&bindKey=ABCDEFGHIJKLMNOP&listenAddress=127.0.0.1", true, ""},
           {"{\"serverPort\": \"8080\", \"SQLserverip\": \"h\", \"SQLserverPort\": \"1\",\n"
            "\"username\": \"u\", \"password\": \"a+b\"}",
            false, ""},
           {"serverPort=8080&SQLserverip=127.0.0.1&SQLserverPort=3306&username=monitor&password="
            "p%40ss+w0rd",
            true,
            "password holds '%' or '+', a form escape that config.txt keeps undecoded; a setting "
            "with a blank or punctuation beyond * - . _ is written into config.txt by hand"},
           {"serverPort=8080&SQLserverip=db+host&SQLserverPort=3306&username=m&password=p", true,
            "SQLserverip holds '%' or '+', a form escape that config.txt keeps undecoded; a "
            "setting with a blank or punctuation beyond * - . _ is written into config.txt by "
            "hand"},
           {"serverPort=8080&SQLserverip=127.0.0.1&SQLserverPort=3306&username=monitor", true,
            "the setup lacks the key password"},
           {"serverPort=8080&password=x", true, "the setup lacks the key SQLserverip"},
           {"", true, "the setup lacks the key serverPort"},
           {good + "&", true, "the next start would refuse it: config.txt not full fill"},
           {"serverPort=80x80&SQLserverip=h&SQLserverPort=abc&username=u&password=p", true,
            "the next start would refuse it: SQLserverPort should be a number"},
           {"serverPort=2147483648&SQLserverip=h&SQLserverPort=1&username=u&password=p", true,
            "the next start would refuse it: serverPort out of range(0-2147483647)"},
           {"serverPort=-1&SQLserverip=h&SQLserverPort=1&username=u&password=p", true,
            "the next start would refuse it: serverPort out of range(0-2147483647)"},
           {good + "&bindKey=short", true,
            "the next start would refuse it: bindKey should be 16 ASCII characters"},
           {good + "&listenAddress=localhost", true,
            "the next start would refuse it: listenAddress should be an IPv4 address"},
           // Lines are joined at the start: a line end is no separator.
           {"serverPort=8080\nSQLserverip=h&SQLserverPort=1&username=u&password=p", false,
            "the setup lacks the key SQLserverip"},
       }) {
    EXPECT_EQ(setupProblem(c.body, c.form), c.problem) << c.body;
  }
}

// The result is the body followed by those settings of the current file that the body leaves
// unset. The old port, host and account never return, while adminPassword, listenAddress or
// bindKey survive a setup that does not mention them. A current file in JSON is carried over as
// key=value text, and empty parts such as those in "a=1&&" are dropped.
TEST(SetupKeepingSettings, KeepsOnlySettingsTheBodyDoesNotSet) {
  const std::string form = "serverPort=1&SQLserverip=h&SQLserverPort=2&username=u&password=p";
  struct Case {
    std::string current, stored;
  };
  for (const Case& c : std::vector<Case>{
           {"", form},
           {"serverPort=9&SQLserverip=x&SQLserverPort=8&username=y&password=z", form},
           {"serverPort=9&adminPassword=A&listenAddress=127.0.0.1",
            form + "&adminPassword=A&listenAddress=127.0.0.1"},
           {"{\n\"bindKey\": \"ABCDEFGHIJKLMNOP\",\n\"password\": \"old\"\n}",
            form + "&bindKey=ABCDEFGHIJKLMNOP"},
           {"a=1&&", form + "&a=1"},
       }) {
    EXPECT_EQ(setupKeepingSettings(form, c.current), c.stored) << c.current;
  }
  // A setting the body names itself is the body's.
  EXPECT_EQ(setupKeepingSettings(form + "&adminPassword=B", "adminPassword=A"),
            form + "&adminPassword=B");
}

// If the writer opened a temporary file through one of these links, the new settings would land in
// victim. Its content therefore has to stay "keep" over all the writes.
TEST(WriteSetup, NeverFollowsALinkPlantedBesideTheFile) {
  const std::string dir = makeTempDir();
  const std::string path = dir + "/config.txt";
  const std::string victim = dir + "/victim";
  writeFile(victim, "keep");
  // Links at the names a temporary file could have had before, and one at a
  // name of the new kind, all pointing at the victim.
  for (const std::string& name : {path + ".new", path + ".tmp", path + ".new-1-1"})
    ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
  // Repeating the write gives each call the chance to pick another temporary name; the last one,
  // with 19, has to be what remains.
  for (int i = 0; i < 20; ++i) writeSetupFile(path, "serverPort=" + std::to_string(i));
  EXPECT_EQ(readFile(victim), "keep");
  EXPECT_EQ(readFile(path), "serverPort=19");
  struct stat info {};
  // lstat does not follow links, so this shows that config.txt is itself a regular file and not a
  // link to one.
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // No temporary file is left behind: the folder holds what it held.
  std::set<std::string> names;
  DIR* folder = ::opendir(dir.c_str());
  ASSERT_NE(folder, nullptr);
  while (const dirent* entry = ::readdir(folder)) names.insert(entry->d_name);
  ::closedir(folder);
  // The directory order is unspecified, hence the comparison as sets. The planted links have to
  // survive, and any extra name would be a leftover temporary file.
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "config.txt", "config.txt.new",
                                          "config.txt.tmp", "config.txt.new-1-1", "victim"}));
  std::system(("rm -rf " + dir).c_str());
}

// The count in the first line covers all entries, Nodename and receiveTime included, so three
// measured values give 5.
TEST(Receipt, ListsEveryEntryInRecordOrder) {
  const Record reading{{"Nodename", "ESP0"},
                       {"airPressure", "1013"},
                       {"humidity", "40"},
                       {"lumen", "300"},
                       {"receiveTime", "1700000000123"}};
  EXPECT_EQ(readingReceipt(reading),
            "5 records had received\n    [Nodename:ESP0]\n    [airPressure:1013]\n"
            "    [humidity:40]\n    [lumen:300]\n    [receiveTime:1700000000123]\n");
}

TEST(TimeStamp, AddsMillisecondsToSecondsTimesThousand) {
  timeb t;
  t.time = 1700000000;
  t.millitm = 123;
  EXPECT_EQ(timeStampOf(t), 1700000000123);
  // A small value shows that the parts are added as numbers: 1700000000 * 1000 + 5 ends in 005,
  // whereas joining the texts would lose the two zeros.
  t.millitm = 5;
  EXPECT_EQ(timeStampOf(t), 1700000000005);
}

TEST(TimeStamp, ReadsTheWallClockInMilliseconds) {
  timeb t;
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The stamp is bracketed by two readings of the system clock, so the test needs no tolerance,
  // only a clock that is not set back meanwhile.
  const std::int64_t stamp = getTimeStamp(t);
  const std::string text = getTimeStampinString(t);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // The second call has overwritten t, so the text is compared with t and not with the earlier
  // stamp, which may be some milliseconds older.
  EXPECT_EQ(std::stoll(text), timeStampOf(t));
  EXPECT_EQ(text, std::to_string(std::stoll(text)));
  // Present-day milliseconds have 13 digits; a stamp in seconds would have 10.
  EXPECT_EQ(text.size(), 13u);
  EXPECT_LT(t.millitm, 1000);
  EXPECT_GE(std::stoll(text), stamp);
}

// Tasks that wait until they are let go, recording which of them started.
class BlockingTasks {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive every task
  // made from it. Each task reports its start, waits at the gate and reports its end.
  std::function<void()> task(int index) {
    return [this, index] {
      std::unique_lock<std::mutex> hold(lock_);
      started_.insert(index);
      changed_.notify_all();
      // Waiting gives up the lock, so other tasks can start meanwhile. Because released_ is tested
      // first, a task that starts after releaseAll() passes straight through.
      changed_.wait(hold, [this] { return released_; });
      ++finished_;
      changed_.notify_all();
    };
  }
  // Waits up to 10 s until `count` tasks have started; returns which did.
  std::set<int> awaitStarted(std::size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    // A time-out is not an error here: the set as it stands is returned and the caller compares
    // it. Starting the same index twice counts once.
    changed_.wait_for(hold, std::chrono::seconds(10), [&] { return started_.size() >= count; });
    return started_;
  }
  // The gate opens for good; nothing closes it again, so a new round needs a new object.
  void releaseAll() {
    const std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    changed_.notify_all();
  }
  int awaitFinished(int count) {
    std::unique_lock<std::mutex> hold(lock_);
    // The count rises just before a task returns, so whoever runs the task may still be busy for a
    // moment after this wait ends. On a time-out the result is below count.
    changed_.wait_for(hold, std::chrono::seconds(10), [&] { return finished_ >= count; });
    return finished_;
  }

 private:
  // Guards the three state members below; they are read and changed only while it is held.
  std::mutex lock_;
  // One condition serves the starts, the release and the ends, so every change uses notify_all;
  // notify_one could wake a thread that waits for something else.
  std::condition_variable changed_;
  std::set<int> started_;
  bool released_ = false;
  int finished_ = 0;
};

// Polls `done` for up to 10 s.
template <typename Done>
bool eventually(Done done) {
  // At most 1000 rounds of 10 ms. The condition is asked once more after the loop, so even on
  // success it is evaluated twice and has to stay true once it holds.
  for (int i = 0; i < 1000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

}  // namespace
