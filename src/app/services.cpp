#include "app/services.h"

#include <chrono>

#include "tools.h"

Services::Services(const Settings& settings)
    : settings(settings),
      pages(pageSettingsOf(settings)),
      clock([](const std::string& line) { writeLine(stdout, line); }),
      pool(settings.SQLserverip.c_str(), settings.SQLserverPort.c_str(), settings.username.c_str(),
           settings.password.c_str(), "kiv", settings.failover),
      retention(pool, settings.keepDays),
      summaries(pool, 2000),
      registrationRate(settings.registrationsPerMinute) {
  // Before any route is registered, so every write runs under it.
  pool.setStatementWait(std::chrono::milliseconds(settings.statementWaitMs));
}
