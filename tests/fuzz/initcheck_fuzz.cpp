// The start-up check over arbitrary config.txt bytes, with the database's
// trial connection stubbed at its seam: a real connection per input would
// measure the database, not the check, and the stub lets the input decide
// whether the connection succeeds (the last byte's low bit).
//
// Checked: the result is "ok" or one of the fixed messages; the record holds
// what the reader makes of the file's lines joined; the trial connection is
// tried exactly when tests 1 to 5 passed, first with the record's settings
// and then once for each SQLfailover fallback while the trials fail; "ok"
// only for a record with a named entry, no empty value, two non-negative
// port numbers, a successful connection and no row of the settings table
// failing; any other answer is a fixed message or a row's message.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include "config/settings.h"
#include "json.h"
#include "tools.h"

namespace {

bool connects = false;
int trials = 0;
std::string trialHost, trialUser, trialPassword, trialDatabase;
unsigned int trialPort = 0;

// Keeps the first trial's settings (the first database; the fallbacks of
// SQLfailover follow it only when it fails).
bool stubConnect(const std::string& host, const std::string& user, const std::string& password,
                 const std::string& database, unsigned int port) {
  if (trials++ > 0) return connects;
  trialHost = host;
  trialUser = user;
  trialPassword = password;
  trialDatabase = database;
  trialPort = port;
  return connects;
}

void require(bool ok) {
  if (!ok) std::abort();
}

std::string valueOf(const Record& record, const std::string& key) {
  const auto it = record.find(key);
  return it == record.end() ? std::string() : it->second;
}

// 0: a number in range, 1: no number, 2: out of range.
int portKind(const std::string& text, int& number) {
  try {
    number = std::stoi(text);
    return 0;
  } catch (const std::invalid_argument&) {
    return 1;
  } catch (const std::out_of_range&) {
    return 2;
  }
}

const std::string& configPath() {
  static const std::string path = [] {
    char dir[] = "/tmp/kiv-fuzz-config.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    return std::string(dir) + "/config.txt";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(configPath(), std::ios::binary | std::ios::trunc);
    out << file;
  }
  connects = size > 0 && (data[size - 1] & 1) != 0;
  trials = 0;
  json config;
  const std::string result = initCheckFile(config, configPath(), stubConnect);

  static const std::set<std::string> kResults = {
      "ok",
      "config.txt is empty",
      "config.txt not full fill",
      "serverPort should be a number",
      "serverPort out of range(0-2147483647)",
      "SQLserverPort should be a number",
      "SQLserverPort out of range(0-2147483647)",
      "bindKey should be 16 ASCII characters",
      "listenAddress should be an IPv4 address",
      "allowedHosts should be host names separated by ;",
      "SQLfailover should be host/port pairs separated by ;",
      "keepDays should be a whole number of days (1-36500)",
      "database connect error"};
  // Or the message of a row of the settings table for this file (the keys
  // that other modules read, such as the health and alert settings).
  bool rowMessage = false;
  for (const SettingKey& key : settingKeys())
    rowMessage = rowMessage || (!result.empty() && keyProblem(config.record, key.name) == result);
  require(kResults.count(result) == 1 || rowMessage);

  std::string joined;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\n') continue;
    if (file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n') continue;
    joined += file[i];
  }
  json reader;
  reader.json_to_map(joined);
  require(config.record == reader.record);

  const Record& record = config.record;
  bool named = false, full = true;
  for (const auto& entry : record) {
    named = named || !entry.first.empty();
    full = full && !entry.second.empty();
  }
  int serverPort = 0, sqlPort = 0;
  const bool numbers = portKind(valueOf(record, "serverPort"), serverPort) == 0 &&
                       portKind(valueOf(record, "SQLserverPort"), sqlPort) == 0;
  const std::string bindKey = valueOf(record, "bindKey");
  bool goodKey = record.count("bindKey") == 0 || bindKey.size() == 16;
  for (const char c : bindKey) goodKey = goodKey && c >= 0x21 && c <= 0x7E;
  // The settings of other modules are checked by their own functions.
  const bool goodFailover =
      record.count("SQLfailover") == 0 || isFailoverList(valueOf(record, "SQLfailover"));
  const bool goodAccess = keyProblem(record, "listenAddress").empty();
  const bool goodKeepDays = keyProblem(record, "keepDays").empty();
  const bool goodOthers = settingsProblem(record, SettingCheck::beforeDatabase).empty();
  const bool tried = named && full && numbers && goodKey && goodAccess && goodFailover &&
                     goodKeepDays && goodOthers;
  // One trial, and when it fails one more for each fallback.
  const std::size_t fallbacks = goodFailover ? failoverOf(record).size() : 0;
  require(trials == (tried ? static_cast<int>(connects ? 1 : 1 + fallbacks) : 0));
  if (tried) {
    require(trialHost == valueOf(record, "SQLserverip"));
    require(trialUser == valueOf(record, "username"));
    require(trialPassword == valueOf(record, "password"));
    require(trialDatabase == valueOf(record, "table"));
    require(trialPort == static_cast<unsigned int>(sqlPort));
  }
  require((result == "ok") == (tried && connects && serverPort >= 0 && sqlPort >= 0 &&
                               settingsProblem(record, SettingCheck::afterDatabase).empty()));
  return 0;
}
