// The setup file, config.txt: reading it as the start-up check reads it,
// checking a record of it against the settings table (config/settings.h)
// with one trial connection to the database, checking a posted setup body,
// and replacing the file whole.
//
// Thread safety: every function is safe to call from any thread;
// writeSetupFile serialises its callers with a lock of its own.
#pragma once

#include <string>

#include "config/settings.h"
#include "json.h"

// Tries one database connection with the given account and closes it again;
// returns whether the connect succeeded. `database` may be empty (none).
using TrialConnect = bool (*)(const std::string& host, const std::string& user,
                              const std::string& password, const std::string& database,
                              unsigned int port);

// Returns the content of the file at `path` with its line ends left out,
// as the start-up check reads it; creates an empty file (mode 0600) when
// there is none, and gives the empty text when it cannot be read.
std::string readSetupFile(const std::string& path);

// Applies the start-up check's tests to a record read from config.txt, the
// trial connection through `connect` included: to SQLserverip, and when that
// fails to each server of SQLfailover in turn, so that one that answers is
// enough. Returns "ok" or the message of the first failed test ("database
// connect error" when none answers), exactly as initCheck does.
std::string checkConfigRecord(const Record& record, TrialConnect connect);

// Returns why a "/postSetup" body must not become config.txt, or the empty
// text when it may: the body is read as the next start would read it, and
// it must hold the five keys serverPort, SQLserverip, SQLserverPort,
// username and password and pass the start-up check's tests (all but the
// trial connection, which the next start makes). When `formEncoded` (the
// body came as application/x-www-form-urlencoded, as the setup form sends
// it), a '%' or '+' anywhere in a key or value is refused too: config.txt
// keeps them undecoded, so the next start would read another value.
std::string setupProblem(const std::string& body, bool formEncoded);

// Returns `body` followed by "&key=value" for every setting of the
// config.txt text `current` (read as the start reads it) whose key the body
// does not set, the empty key left out: settings beyond the setup form's
// five (adminPassword, listenAddress, bindKey, ...) survive a post of the
// form. Gives `body` unchanged when `current` holds no other setting.
std::string setupKeepingSettings(const std::string& body, const std::string& current);

// Returns the content of the file at `path`, or the empty text when it
// cannot be read; creates nothing.
std::string currentSetup(const std::string& path);

// As writeSetup, into `path`.
void writeSetupFile(const std::string& path, const std::string& SetupDATA);

// Returns `body` with every password value left out: the value of every
// form pair named exactly "password" (up to the next '&'), and of every pair
// that the flat key-value reader would read as `password` or
// `adminPassword` from config.txt
// (after its first ':' or '=', up to the next ',' or '&'). Every other byte
// stays, in order.
std::string setupEcho(const std::string& body);
