// Registration limits: the rate per address on its own (a clock of the
// test's), then "/BindName" on the real server and database with a small
// rate and cap: refusals that say why, other addresses unaffected, and the
// registrations made all kept.
#include "store/registration_limits.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "support.h"

namespace {

using testing_support::Direct;

TEST(RegistrationRate, LetsABurstThroughThenOneEveryShare) {
  struct Step {
    const char* address;
    std::int64_t at;
    std::int64_t wait;  // 0: admitted
  };
  // 3 a minute: three at once, then one every 20 s.
  const std::vector<Step> steps = {
      {"a", 0, 0},          {"a", 0, 0},      {"a", 0, 0},      {"a", 0, 20000},
      {"b", 0, 0},          {"a", 19999, 1},  {"a", 20000, 0},  {"a", 20000, 20000},
      {"a", 200000, 0},     {"a", 200000, 0}, {"a", 200000, 0}, {"a", 200000, 20000},
      {"a", 210000, 10000},
  };
  RegistrationRate rate(3);
  for (const Step& s : steps)
    EXPECT_EQ(rate.admit(s.address, s.at), s.wait) << s.address << " at " << s.at;
}

TEST(RegistrationRate, RemembersABoundedNumberOfAddresses) {
  RegistrationRate rate(1);
  for (std::size_t i = 0; i < RegistrationRate::kMaxAddresses; ++i)
    ASSERT_EQ(rate.admit("10.0.0." + std::to_string(i), 0), 0);
  // Every bucket is empty: a new address waits as if its own were.
  EXPECT_GT(rate.admit("new", 1), 0);
  // A minute later they are full again and forgotten.
  EXPECT_EQ(rate.admit("new", 60000), 0);
}

TEST(RegistrationServer, RateAndCapAreRefusedWithAReason) {
  testing_support::clearTables();
  const int port = testing_support::freePort();
  testing_support::ServerProcess server(testing_support::configFor(std::to_string(port)) +
                                        "&registrationsPerMinute=3&registrationCap=5");
  ASSERT_TRUE(server.waitUntilListening(port)) << server.out() << server.err();
  const std::string bind = "/BindName?key=" + std::string(kDefaultBindKey);
  struct Step {
    const char* from;
    int status;
    std::string body;
  };
  const std::string rate =
      "registration refused: more than 3 registrations a minute from this address; try again in "
      "20 s\n";
  const std::string cap =
      "registration refused: 5 nodes are registered, the most this server takes "
      "(registrationCap in config.txt)\n";
  const std::vector<Step> steps = {
      {"127.0.0.1", 200, "success"}, {"127.0.0.1", 200, "success"}, {"127.0.0.1", 200, "success"},
      {"127.0.0.1", 429, rate},      {"127.0.0.2", 200, "success"}, {"127.0.0.2", 200, "success"},
      {"127.0.0.2", 409, cap},       {"127.0.0.3", 409, cap},
  };
  for (const Step& s : steps) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_interface(s.from);
    const auto res = cli.Get(bind.c_str());
    ASSERT_TRUE(res) << s.from;
    EXPECT_EQ(res->status, s.status) << s.from;
    EXPECT_EQ(res->body, s.body) << s.from;
  }
  // A wrong key is answered as always, whatever the limits.
  httplib::Client cli("127.0.0.1", port);
  EXPECT_EQ(cli.Get("/BindName?key=wrong")->body, "keyError");
  EXPECT_EQ(Direct().scalar("SELECT GROUP_CONCAT(Nodename ORDER BY Nodename) FROM kiv.nodestatus"),
            "ESP0,ESP1,ESP2,ESP3,ESP4");
}

TEST(Settings, RegistrationLimitsAndStatementWaitAreRowsOfTheTable) {
  const Settings absent = settingsOf({});
  EXPECT_EQ(absent.registrationCap, 10000);
  EXPECT_EQ(absent.registrationsPerMinute, 600);
  EXPECT_EQ(absent.statementWaitMs, 4000);
  const Settings set = settingsOf(
      {{"registrationCap", "50"}, {"registrationsPerMinute", "6"}, {"statementWaitMs", "800"}});
  EXPECT_EQ(set.registrationCap, 50);
  EXPECT_EQ(set.registrationsPerMinute, 6);
  EXPECT_EQ(set.statementWaitMs, 800);
  struct Bad {
    const char* key;
    const char* text;
    const char* message;
  };
  for (const Bad& b :
       {Bad{"registrationCap", "0", "registrationCap should be a number from 1 to 100000000"},
        Bad{"registrationsPerMinute", "x",
            "registrationsPerMinute should be a number from 1 to 100000"},
        Bad{"statementWaitMs", "600001", "statementWaitMs should be a number from 1 to 600000"}}) {
    EXPECT_EQ(keyProblem({{b.key, b.text}}, b.key), b.message) << b.key;
  }
}

}  // namespace
