// The settings table: what a config.txt without a key means, what each key
// reads as, and that the first row that fails gives the start-up message.
// The messages word for word are pinned by the start-up check's table
// (tests/tools_test.cpp), which runs through these rows.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Settings, AbsentKeysKeepTodaysServer) {
  const Settings s = settingsOf({});
  EXPECT_EQ(s.bindKey, kDefaultBindKey);
  EXPECT_EQ(s.adminPassword, "");
  EXPECT_EQ(s.listenAddress, "0.0.0.0");
  EXPECT_FALSE(s.listenAddressGiven);
  EXPECT_TRUE(s.failover.empty());
  EXPECT_EQ(s.keepDays, 0);
  EXPECT_FALSE(s.assetsLocal);
  EXPECT_EQ(s.refreshSeconds, 5);
}

TEST(Settings, GoodValuesAreReadAndBadOnesKeepTheDefault) {
  // settingsOf reports no problem itself: good and bad values go in together, and a bad one shows
  // only as its default in the result.
  const Settings s = settingsOf({{"serverPort", "80abc"},
                                 {"SQLserverPort", " 3306"},
                                 {"adminPassword", "s3cret"},
                                 {"listenAddress", "127.0.0.1"},
                                 {"SQLfailover", "db2/3307;db3/3308"},
                                 {"keepDays", "30"},
                                 {"refreshSeconds", "0"},
                                 {"bindKey", "short"}});
  // The text stays as written while the number comes from its leading digits: "80abc" gives 80,
  // and the space before 3306 is skipped.
  EXPECT_EQ(s.serverPort, "80abc");
  EXPECT_EQ(s.serverPortNumber, 80);
  EXPECT_EQ(s.SQLserverPortNumber, 3306);
  EXPECT_EQ(s.adminPassword, "s3cret");
  EXPECT_EQ(s.listenAddress, "127.0.0.1");
  EXPECT_TRUE(s.listenAddressGiven);
  // Entries are split at ';' and host from port at '/'; the vector comparison also pins their
  // order.
  EXPECT_EQ(s.failover, (std::vector<DatabaseAddress>{{"db2", 3307}, {"db3", 3308}}));
  EXPECT_EQ(s.keepDays, 30);
  // A written 0 is kept and not taken for an absent key, which would read 5.
  EXPECT_EQ(s.refreshSeconds, 0);
  EXPECT_EQ(s.bindKey, kDefaultBindKey);
}

TEST(Settings, ListenAddressMustBeDottedIpv4) {
  for (const char* good : {"127.0.0.1", "0.0.0.0", "192.168.1.20"})
    EXPECT_EQ(keyProblem({{"listenAddress", good}}, "listenAddress"), "") << good;
  // In turn: a name, three parts, a part above 255, trailing text, five parts.
  for (const char* bad : {"localhost", "127.0.0", "256.1.1.1", "127.0.0.1x", "1.2.3.4.5"})
    EXPECT_EQ(keyProblem({{"listenAddress", bad}}, "listenAddress"),
              "listenAddress should be an IPv4 address")
        << bad;
}

TEST(Settings, TheFirstFailingRowOfAStageGivesTheMessage) {
  const Record bad = {{"serverPort", "8080"}, {"SQLserverPort", "3306"}, {"bindKey", "short"},
                      {"keepDays", "0"},      {"assets", "cdn"},         {"refreshSeconds", "x"}};
  EXPECT_EQ(settingsProblem(bad, SettingCheck::beforeDatabase),
            "bindKey should be 16 ASCII characters");
  // The bad bindKey is not repeated here, since a stage reports only its own rows.
  EXPECT_EQ(settingsProblem(bad, SettingCheck::afterDatabase), "");
  // One message per call: refreshSeconds "x" is no number either, but assets is named.
  EXPECT_EQ(settingsProblem(bad, SettingCheck::atStart), "assets should be network or local");
  EXPECT_EQ(
      settingsProblem({{"serverPort", "-1"}, {"SQLserverPort", "-5"}}, SettingCheck::afterDatabase),
      "SQLserverPort out of range(0-2147483647)");
}

TEST(Settings, LocalAssetsNeedTheBuildsOwnCopies) {
  const Record local = {{"assets", "local"}};
  EXPECT_NE(settingsProblem(local, SettingCheck::atStart, SettingFacts{false}), "");
  // Even without the check, settingsOf falls back to network assets when the build has no copies.
  EXPECT_FALSE(settingsOf(local, SettingFacts{false}).assetsLocal);
  EXPECT_EQ(settingsProblem(local, SettingCheck::atStart, SettingFacts{true}), "");
  EXPECT_TRUE(settingsOf(local, SettingFacts{true}).assetsLocal);
}

}  // namespace
