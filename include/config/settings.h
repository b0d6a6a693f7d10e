// The server's settings: one `Settings`, built once at start from the pairs
// of config.txt by one table of keys (settingKeys()). Each row names a key,
// the stage of the start-up check that tests it, how its text is read and
// checked (bounds included), what it holds when the key is absent (the
// member's initialiser below) and the start-up message for a bad value.
//
// Adding a key is one row in src/config/settings.cpp and one member here:
//   {"registrationCap", SettingCheck::beforeDatabase, false,
//    numberFrom(1, 100000, "registrationCap should be a number from 1 to 100000"),
//    [](const std::string& text, Settings& s) { s.registrationCap = std::stoi(text); }},
// The rows are checked in their order, so a file with several bad values is
// refused with the message of the first row that fails.
//
// Thread safety: the table and a built `Settings` are immutable; every
// function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "json.h"

// The bind key that a config.txt without `bindKey` has.
extern const char* const kDefaultBindKey;

// The longest retention `keepDays` takes, in days.
inline constexpr int kMaxKeepDays = 36500;

// A database server that the pool may connect to.
struct DatabaseAddress {
  std::string host;
  unsigned int port = 0;
  bool operator==(const DatabaseAddress& other) const {
    return host == other.host && port == other.port;
  }
};

struct Settings {
  // The texts as config.txt writes them (the banner and the status reports
  // show them so), and the ports as numbers (0 when a text is no number).
  std::string serverPort;
  std::string SQLserverip;
  std::string SQLserverPort;
  std::string username;
  std::string password;
  // The database of the start-up check's trial connection.
  std::string table;
  int serverPortNumber = 0;
  int SQLserverPortNumber = 0;
  std::string bindKey = kDefaultBindKey;
  // HTTP Basic password of the admin routes; empty: none asked.
  std::string adminPassword;
  // The IPv4 address the server listens on; `listenAddressGiven` is false
  // when config.txt names none (the banner then shows "*").
  std::string listenAddress = "0.0.0.0";
  bool listenAddressGiven = false;
  // Names besides the server's addresses, `localhost` and the machine's own
  // host name that a request's Host may carry (http/route_policy.h).
  std::vector<std::string> allowedHosts;
  // The database servers to fall back on, in their order.
  std::vector<DatabaseAddress> failover;
  // Days of readings kept; 0 keeps them all.
  int keepDays = 0;
  // Days after which readings move into the archive's compact blocks; 0:
  // never (charts/archive.h).
  int archiveAfterDays = 0;
  // assets=local: the pages use the server's own copies of the browser files.
  bool assetsLocal = false;
  // Seconds between two refreshes of the chart and status pages; 0: none.
  int refreshSeconds = 5;
  // How long a statement that stores readings may run before it is ended
  // in the database (store/deadline.h), in milliseconds.
  int statementWaitMs = 4000;
  // Nodes registered at most; "/BindName" refuses more.
  int registrationCap = 10000;
  // Registrations a minute per client address (and at once).
  int registrationsPerMinute = 600;
  // How long an alert notification is retried before it is given up.
  int alertGiveUpSeconds = 86400;
  // The start of the chart links in alert notifications; empty: this
  // server's own address (listenAddress, or 127.0.0.1, and serverPort).
  std::string alertLinkBase;
  // Node health (health/health.h): late and silent after these many usual
  // intervals, silent never before the floor (ms); a silent window (ms) for
  // every node instead, when not 0.
  double healthLateFactor = 3;
  double healthSilentFactor = 10;
  std::int64_t healthSilentFloorMs = 60000;
  std::int64_t healthSilentWindowMs = 0;
};

// When the start-up check tests a key: before the trial connection to the
// database, after it (the ports' signs, as the server has always told them),
// or once the file has passed (the pages' settings, which the setup form's
// check does not test).
enum class SettingCheck { beforeDatabase, afterDatabase, atStart };

// What the check knows of the build.
struct SettingFacts {
  // The build embeds its own copies of the browser files.
  bool serverCopies = false;
};

struct SettingKey {
  const char* name;
  SettingCheck when;
  // Whether an absent key is checked as the empty text (the ports, which
  // the file must have) rather than skipped.
  bool required;
  // Returns the start-up message for the key's text, or "" when it is good.
  std::function<std::string(const std::string& text, const SettingFacts& facts)> problem;
  // Stores a good text (nullptr: the row only checks).
  std::function<void(const std::string& text, Settings& into)> store;
};

// The rows, in the order of the checks.
const std::vector<SettingKey>& settingKeys();

// Returns the message of the first row of stage `when` whose key fails, or
// "" when all pass.
std::string settingsProblem(const Record& config, SettingCheck when,
                            const SettingFacts& facts = SettingFacts());

// Returns the message of the first row for `key` that fails, whatever its
// stage, or "".
std::string keyProblem(const Record& config, const std::string& key,
                       const SettingFacts& facts = SettingFacts());

// The settings of `config`; a key that is absent or fails its rows keeps
// its default.
Settings settingsOf(const Record& config, const SettingFacts& facts = SettingFacts());

// Returns whether `text` is a list of database servers as `SQLfailover`
// takes it: one or more `host/port` pairs separated by `;` (a host of
// letters, digits, `.`, `-` and `_`; a port from 1 to 65535), no empty pair.
bool isFailoverList(const std::string& text);

// Returns whether `text` is a list of host names as `allowedHosts` takes it:
// names of letters, digits, `.`, `-` and `_` (at most 255 bytes) separated
// by `;`, none empty.
bool isHostList(const std::string& text);

// Returns the servers of config.txt's `SQLfailover`, in their order; none
// when the key is absent or its value is not a valid list.
std::vector<DatabaseAddress> failoverOf(const Record& config);
