// Configuration, console lines and timestamps.
//
// `initCheck` loads and tests config.txt once at start-up; `writeSetup`
// replaces config.txt with a posted setup body (both through the setup
// file's module, config/setup_file.h, whose functions this header brings
// along; the keys themselves are config/settings.h); `cti` converts the two port
// texts; `getTimeStamp` and `getTimeStampinString` read the wall clock in
// milliseconds since the Unix epoch.
//
// Thread safety: `initCheck` runs on the main thread before serving. All other
// functions are safe to call from any worker thread; `writeSetup` serialises
// its callers with a lock of its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "config/setup_file.h"
#include "json.h"
#include "util/log.h"

// The clock reading that getTimeStamp fills: whole seconds since the epoch
// and the milliseconds within that second. The time zone members are kept at
// 0: a timestamp never depends on the local zone.
struct timeb {
  std::int64_t time = 0;
  std::uint16_t millitm = 0;
  std::int16_t timezone = 0;
  std::int16_t dstflag = 0;
};

// Converts a decimal text to int like std::stoi: leading white space skipped,
// an optional sign, digits up to the first non-digit. Throws
// std::invalid_argument without a digit and std::out_of_range outside int.
int cti(const char* input);

// Connects with the MySQL C API, sets no character set and runs nothing.
bool mysqlTrialConnect(const std::string& host, const std::string& user,
                       const std::string& password, const std::string& database, unsigned int port);

// Reads config.txt from the working directory into `configdata` (creating an
// empty file, mode 0600, when there is none) and tests it, the trial database
// connection included. Returns "ok" or the message of the first failed test.
// The record holds the file's pairs afterwards, whatever the result.
std::string initCheck(json& configdata);

// As initCheck, with the file's path and the trial connection given; the
// seam lets tests and fuzzers check the parsing without a database.
std::string initCheckFile(json& configdata, const std::string& path, TrialConnect connect);

// Replaces config.txt in the working directory with `SetupDATA` byte for byte
// (mode 0600), through a new file of a unique name in the same folder that
// is created without following any link. Reports nothing: on failure the
// previous file stays as it was.
void writeSetup(std::string SetupDATA);

// Returns the receipt that lists every entry of a reading's record: the
// entry count and " records had received", then one "    [name:value]" line
// per entry in the record's order.
std::string readingReceipt(const Record& reading);

// Fills `t` from the wall clock and returns milliseconds since the epoch.
std::int64_t getTimeStamp(timeb& t);

// As getTimeStamp, as decimal text.
std::string getTimeStampinString(timeb& t);

// Returns the milliseconds since the epoch that a filled record stands for.
std::int64_t timeStampOf(const timeb& t);
