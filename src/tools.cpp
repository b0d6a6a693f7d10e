/*
 * Gathers helpers for start-up and for readings: loading and checking the configuration,
 * formatting a receipt, and reading the wall clock in milliseconds. initCheck and writeSetup fix
 * the path to config.txt, while initCheckFile takes the path and the trial connection as
 * arguments, so that the same check runs with others.
 */
#include "tools.h"

#include <fcntl.h>
#include <mysql.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

// Throws when the text does not start with a number or the number does not fit an int.
int cti(const char* input) { return std::stoi(input); }

bool mysqlTrialConnect(const std::string& host, const std::string& user,
                       const std::string& password, const std::string& database,
                       unsigned int port) {
  MYSQL* handle = mysql_init(nullptr);
  if (handle == nullptr) return false;
  const bool ok = mysql_real_connect(handle, host.c_str(), user.c_str(), password.c_str(),
                                     database.c_str(), port, nullptr, 0) != nullptr;
  // Needed after a failed connect too, which leaves the handle allocated.
  mysql_close(handle);
  return ok;
}

std::string initCheck(json& configdata) {
  return initCheckFile(configdata, "config.txt", mysqlTrialConnect);
}

std::string initCheckFile(json& configdata, const std::string& path, TrialConnect connect) {
  // Loaded before it is judged, so configdata changes whatever the check returns.
  configdata.json_to_map(readSetupFile(path));
  return checkConfigRecord(configdata.record, connect);
}

void writeSetup(std::string SetupDATA) { writeSetupFile("config.txt", SetupDATA); }

std::string readingReceipt(const Record& reading) {
  std::string receipt = std::to_string(reading.size()) + " records had received\n";
  for (const auto& entry : reading) {
    receipt += "    [";
    receipt += entry.first;
    receipt += ':';
    receipt += entry.second;
    receipt += "]\n";
  }
  return receipt;
}

std::int64_t timeStampOf(const timeb& t) {
  return t.time * 1000 + static_cast<std::int64_t>(t.millitm);
}

std::int64_t getTimeStamp(timeb& t) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  t.time = static_cast<std::int64_t>(now.tv_sec);
  // Cut off, not rounded: 999999999 ns give 999, so millitm never reaches 1000.
  t.millitm = static_cast<std::uint16_t>(now.tv_nsec / 1000000);
  t.timezone = 0;
  t.dstflag = 0;
  return timeStampOf(t);
}

std::string getTimeStampinString(timeb& t) { return std::to_string(getTimeStamp(t)); }
