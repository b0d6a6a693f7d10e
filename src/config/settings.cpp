/*
 * Checks configuration text against one table of rows and turns accepted text into typed settings.
 * A row names a key, the stage at which it is checked, whether an absent key is still checked, a
 * check that returns a message or an empty string, and a function that stores the value.
 * settingsProblem walks the rows of one stage, keyProblem the rows of one key, and settingsOf
 * stores each value whose own row accepts it. The store functions parse the text a second time and
 * lean on the check having passed, so the two halves of a row must agree on what is valid.
 */
#include "config/settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "util/digits.h"

const char* const kDefaultBindKey = "KIVnodeBindKey01";

namespace {

// The ports are read as the server has always read them: std::stoi, so
// leading blanks and trailing letters pass ("80abc" is 80).
enum class Conversion { ok, invalid, outOfRange };

// Turns the exceptions of std::stoi into a result that can be switched on. On failure `number`
// keeps the value the caller gave it.
Conversion convert(const std::string& text, int& number) {
  try {
    number = std::stoi(text);
    return Conversion::ok;
  } catch (const std::invalid_argument&) {
    return Conversion::invalid;
  } catch (const std::out_of_range&) {
    return Conversion::outOfRange;
  }
}

// Text that cannot be read gives 0, the same as a literal "0". A negative number is passed
// through, which portSign relies on.
int portNumber(const std::string& text) {
  int number = 0;
  return convert(text, number) == Conversion::ok ? number : 0;
}

// The whole of `text` is at most `maxDigits` decimal digits, within
// [min, max].
bool isNumberWithin(const std::string& text, std::size_t maxDigits, int min, int max, int& value) {
  // The digit limit also protects the sum below: the callers allow at most 9 digits, and 999999999
  // still fits an int. A limit of 10 could overflow before the range is tested.
  if (!isDigits(text, maxDigits)) return false;
  value = 0;
  for (const char c : text) value = value * 10 + (c - '0');
  return value >= min && value <= max;
}

bool isBindKey(const std::string& key) {
  if (key.size() != 16) return false;
  for (const char c : key) {
    // The range runs from '!' to '~', so blanks, control characters and bytes beyond ASCII are
    // refused. The cast makes the comparison the same whether char is signed or not.
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  return true;
}

// Looks at length and characters, without resolving the name. A colon is not accepted, so
// "db:3306" fails, as does an IPv6 literal.
bool isHost(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// Splits `text` at its semicolons.
std::vector<std::string> semicolonList(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(';', start);
    // For the last part `end` is npos, and substr cuts the oversized count at the end of the text.
    // Empty parts are kept: "a;;b" gives three parts and an empty text gives one empty part.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Splits `text` into its `host/port` pairs; false at the first bad one.
bool parseList(const std::string& text, std::vector<DatabaseAddress>& out) {
  std::size_t start = 0;
  for (;;) {
    // Taking the smaller value turns npos into the text's length, which marks the last pair. In
    // "db1/3306;db2/3307" the ends are 8 and 17, and 17 is the length. A trailing semicolon leads
    // to one more, empty pair, which has no slash and fails the list.
    const std::size_t end = std::min(text.find(';', start), text.size());
    const std::string pair = text.substr(start, end - start);
    const std::size_t slash = pair.find('/');
    if (slash == std::string::npos) return false;
    int port = 0;
    DatabaseAddress address{pair.substr(0, slash), 0};
    if (!isHost(address.host) || !isNumberWithin(pair.substr(slash + 1), 5, 1, 65535, port))
      return false;
    address.port = static_cast<unsigned int>(port);
    // Pairs accepted before a bad one stay in `out` when the result is false, so a caller must not
    // use the list without looking at the result.
    out.push_back(std::move(address));
    if (end == text.size()) return true;
    start = end + 1;
  }
}

using Problem = std::function<std::string(const std::string&, const SettingFacts&)>;

// A port: a number that std::stoi reads, within int.
Problem portText(const std::string& key) {
  // The key is captured by value because the returned function lives on in the table after this
  // call ends. An absent port arrives here as empty text, which std::stoi refuses, so it is
  // reported as not being a number. "-5" passes and is left to portSign.
  return [key](const std::string& text, const SettingFacts&) -> std::string {
    int number = 0;
    switch (convert(text, number)) {
      case Conversion::invalid:
        return key + " should be a number";
      case Conversion::outOfRange:
        return key + " out of range(0-2147483647)";
      case Conversion::ok:
        break;
    }
    return "";
  };
}

// A port's sign, told only once the database has answered.
Problem portSign(const std::string& key) {
  return [key](const std::string& text, const SettingFacts&) -> std::string {
    // Unreadable text counts as 0 here and gives no message; portText has the message for that
    // case.
    return portNumber(text) < 0 ? key + " out of range(0-2147483647)" : "";
  };
}

// A whole number of at most `digits` digits within [min, max].
Problem numberWithin(std::size_t digits, int min, int max, std::string message) {
  return [=](const std::string& text, const SettingFacts&) {
    int value = 0;
    return isNumberWithin(text, digits, min, max, value) ? std::string() : message;
  };
}

// A check that the text meets `good`.
Problem when(bool (*good)(const std::string&), std::string message) {
  return [=](const std::string& text, const SettingFacts&) {
    return good(text) ? std::string() : message;
  };
}

bool isIpv4(const std::string& text) {
  // The parsed address is thrown away; just the result matters. inet_pton returns 1 for a complete
  // dotted address and 0 for a host name or a shortened form such as "10.1".
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isHttpUrl(const std::string& text) {
  // rfind with position 0 tests the prefix without searching the rest. The lengths 7 and 8 are
  // those of the schemes themselves, so something has to follow them. The comparison is
  // case-sensitive.
  return (text.rfind("http://", 0) == 0 && text.size() > 7) ||
         (text.rfind("https://", 0) == 0 && text.size() > 8);
}

std::string assetsProblem(const std::string& text, const SettingFacts& facts) {
  if (text != "network" && text != "local") return "assets should be network or local";
  if (text == "local" && !facts.serverCopies)
    return "assets=local but this build has no copy of ECharts and the icon font "
           "(npm could not fetch them when it was built)";
  return "";
}

// A decimal number from 1 to 1000: digits with at most one point inside.
bool readFactor(const std::string& text, double& out) {
  // Signs and exponents are refused by the loop below, and a point at either end here: "1.5"
  // passes, while ".5", "5." and "1.2.3" do not.
  if (text.empty() || text.size() > 12 || text.front() == '.' || text.back() == '.') return false;
  int points = 0;
  for (const char c : text) {
    if (c == '.') {
      ++points;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  if (points > 1) return false;
  // `out` is written before the range is tested, so after a false result it may hold a number
  // outside the range.
  out = std::strtod(text.c_str(), nullptr);
  return out >= 1 && out <= 1000;
}

// 365 days of 86400000 ms. This is beyond a 32-bit int, hence the 64-bit type and strtoll in
// readWindow.
constexpr std::int64_t kMostWindowMs = 31536000000;  // a year

// Whole milliseconds from 1000 to a year (or 0 where `zero` allows).
bool readWindow(const std::string& text, bool zero, std::int64_t& out) {
  // The limit has 11 digits, so 12 characters leave room for it while keeping strtoll far from
  // overflow.
  if (text.empty() || text.size() > 12) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  out = std::strtoll(text.c_str(), nullptr, 10);
  return (zero && out == 0) || (out >= 1000 && out <= kMostWindowMs);
}

Problem factorProblem(const std::string& key) {
  return [key](const std::string& text, const SettingFacts&) {
    double value = 0;
    return readFactor(text, value) ? std::string() : key + " should be a number from 1 to 1000";
  };
}

Problem windowProblem(const std::string& key, bool zero) {
  return [key, zero](const std::string& text, const SettingFacts&) {
    std::int64_t value = 0;
    return readWindow(text, zero, value)
               ? std::string()
               : key + " should be whole milliseconds from 1000 to 31536000000" +
                     (zero ? " (or 0)" : "");
  };
}

}  // namespace

const std::vector<SettingKey>& settingKeys() {
  using S = Settings;
  // Built once, on the first call, and shared by reference afterwards. Row order matters: within a
  // stage, the first failing row supplies the message. The two ports have two rows each, one for
  // the text before the database stage and one for the sign after it; the second has no store
  // function, so the value is not stored twice.
  static const std::vector<SettingKey> keys = {
      // key, stage, checked when absent, check, store
      {"serverPort", SettingCheck::beforeDatabase, true, portText("serverPort"),
       [](const std::string& t, S& s) {
         // The text is kept as written beside its number, so "80abc" stays as text while the
         // number is 80. This row does not test the sign, so a negative number is stored too.
         s.serverPort = t;
         s.serverPortNumber = portNumber(t);
       }},
      {"SQLserverPort", SettingCheck::beforeDatabase, true, portText("SQLserverPort"),
       [](const std::string& t, S& s) {
         s.SQLserverPort = t;
         s.SQLserverPortNumber = portNumber(t);
       }},
      {"bindKey", SettingCheck::beforeDatabase, false,
       when(isBindKey, "bindKey should be 16 ASCII characters"),
       [](const std::string& t, S& s) { s.bindKey = t; }},
      {"listenAddress", SettingCheck::beforeDatabase, false,
       when(isIpv4, "listenAddress should be an IPv4 address"),
       [](const std::string& t, S& s) {
         // The flag records that an address was given and accepted, which the address alone could
         // not show if it equalled the default.
         s.listenAddress = t;
         s.listenAddressGiven = true;
       }},
      {"allowedHosts", SettingCheck::beforeDatabase, false,
       when(isHostList, "allowedHosts should be host names separated by ;"),
       [](const std::string& t, S& s) { s.allowedHosts = semicolonList(t); }},
      {"SQLfailover", SettingCheck::beforeDatabase, false,
       when(isFailoverList, "SQLfailover should be host/port pairs separated by ;"),
       [](const std::string& t, S& s) { parseList(t, s.failover); }},
      {"keepDays", SettingCheck::beforeDatabase, false,
       numberWithin(
           5, 1, kMaxKeepDays,
           "keepDays should be a whole number of days (1-" + std::to_string(kMaxKeepDays) + ")"),
       [](const std::string& t, S& s) { s.keepDays = std::stoi(t); }},
      {"archiveAfterDays", SettingCheck::beforeDatabase, false,
       numberWithin(5, 1, kMaxKeepDays,
                    "archiveAfterDays should be a whole number of days (1-" +
                        std::to_string(kMaxKeepDays) + ")"),
       [](const std::string& t, S& s) { s.archiveAfterDays = std::stoi(t); }},
      {"alertGiveUp", SettingCheck::beforeDatabase, false,
       numberWithin(8, 1, 31536000, "alertGiveUp should be a whole number of seconds (1-31536000)"),
       [](const std::string& t, S& s) { s.alertGiveUpSeconds = std::stoi(t); }},
      {"alertLinkBase", SettingCheck::beforeDatabase, false,
       when(isHttpUrl, "alertLinkBase should be an http:// or https:// URL"),
       [](const std::string& t, S& s) { s.alertLinkBase = t; }},
      {"healthLateFactor", SettingCheck::beforeDatabase, false, factorProblem("healthLateFactor"),
       [](const std::string& t, S& s) { readFactor(t, s.healthLateFactor); }},
      {"healthSilentFactor", SettingCheck::beforeDatabase, false,
       factorProblem("healthSilentFactor"),
       [](const std::string& t, S& s) { readFactor(t, s.healthSilentFactor); }},
      {"healthSilentFloor", SettingCheck::beforeDatabase, false,
       windowProblem("healthSilentFloor", false),
       [](const std::string& t, S& s) { readWindow(t, false, s.healthSilentFloorMs); }},
      {"healthSilentWindow", SettingCheck::beforeDatabase, false,
       windowProblem("healthSilentWindow", true),
       [](const std::string& t, S& s) { readWindow(t, true, s.healthSilentWindowMs); }},
      {"SQLserverPort", SettingCheck::afterDatabase, true, portSign("SQLserverPort"), nullptr},
      {"serverPort", SettingCheck::afterDatabase, true, portSign("serverPort"), nullptr},
      {"assets", SettingCheck::atStart, false, assetsProblem,
       [](const std::string& t, S& s) { s.assetsLocal = t == "local"; }},
      {"refreshSeconds", SettingCheck::atStart, false,
       numberWithin(9, 0, 3600, "refreshSeconds should be a number from 0 to 3600"),
       [](const std::string& t, S& s) { s.refreshSeconds = std::stoi(t); }},
      {"statementWaitMs", SettingCheck::atStart, false,
       numberWithin(6, 1, 600000, "statementWaitMs should be a number from 1 to 600000"),
       [](const std::string& t, S& s) { s.statementWaitMs = std::stoi(t); }},
      {"registrationCap", SettingCheck::atStart, false,
       numberWithin(9, 1, 100000000, "registrationCap should be a number from 1 to 100000000"),
       [](const std::string& t, S& s) { s.registrationCap = std::stoi(t); }},
      {"registrationsPerMinute", SettingCheck::atStart, false,
       numberWithin(6, 1, 100000, "registrationsPerMinute should be a number from 1 to 100000"),
       [](const std::string& t, S& s) { s.registrationsPerMinute = std::stoi(t); }},
      // Texts taken as they are.
      {"SQLserverip", SettingCheck::beforeDatabase, false, nullptr,
       [](const std::string& t, S& s) { s.SQLserverip = t; }},
      {"username", SettingCheck::beforeDatabase, false, nullptr,
       [](const std::string& t, S& s) { s.username = t; }},
      {"password", SettingCheck::beforeDatabase, false, nullptr,
       [](const std::string& t, S& s) { s.password = t; }},
      {"table", SettingCheck::beforeDatabase, false, nullptr,
       [](const std::string& t, S& s) { s.table = t; }},
      {"adminPassword", SettingCheck::beforeDatabase, false, nullptr,
       [](const std::string& t, S& s) { s.adminPassword = t; }},
  };
  return keys;
}

namespace {

// The row's message for `config`, or "" (also for an absent optional key).
std::string rowProblem(const SettingKey& row, const Record& config, const SettingFacts& facts) {
  if (!row.problem) return "";
  const auto it = config.find(row.name);
  if (it == config.end() && !row.required) return "";
  // A required key that is absent is checked as empty text, so its own check words the message.
  return row.problem(it == config.end() ? std::string() : it->second, facts);
}

}  // namespace

std::string settingsProblem(const Record& config, SettingCheck when, const SettingFacts& facts) {
  for (const SettingKey& row : settingKeys()) {
    // Rows of other stages are skipped, so an empty result speaks for this stage alone.
    if (row.when != when) continue;
    if (std::string problem = rowProblem(row, config, facts); !problem.empty()) return problem;
  }
  return "";
}

// Goes through all rows of the key whatever their stage, so "-5" for a port passes the first row
// and is reported by the second. A key that is not in the table gives an empty result.
std::string keyProblem(const Record& config, const std::string& key, const SettingFacts& facts) {
  for (const SettingKey& row : settingKeys()) {
    if (row.name != key) continue;
    if (std::string problem = rowProblem(row, config, facts); !problem.empty()) return problem;
  }
  return "";
}

Settings settingsOf(const Record& config, const SettingFacts& facts) {
  Settings settings;
  for (const SettingKey& row : settingKeys()) {
    if (!row.store) continue;
    const auto it = config.find(row.name);
    if (it == config.end()) continue;
    // The check has to come before the store: for keepDays "abc", std::stoi in the store function
    // would throw. A refused value is skipped without a message and the setting keeps its default,
    // so callers that need the reason must ask settingsProblem or keyProblem.
    if (!rowProblem(row, config, facts).empty()) continue;
    row.store(it->second, settings);
  }
  return settings;
}

bool isHostList(const std::string& text) {
  const std::vector<std::string> names = semicolonList(text);
  // An empty name fails isHost, so an empty text, a doubled semicolon and a trailing one all make
  // the list invalid.
  return std::all_of(names.begin(), names.end(), isHost);
}

bool isFailoverList(const std::string& text) {
  std::vector<DatabaseAddress> ignored;
  return parseList(text, ignored);
}

std::vector<DatabaseAddress> failoverOf(const Record& config) {
  // The list is checked on a scratch vector before it is stored, so a bad pair at the end leaves
  // the default in place and not the pairs before it.
  return settingsOf(config).failover;
}
