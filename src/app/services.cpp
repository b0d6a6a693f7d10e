/*
 * Builds the objects that the routes share from one Settings, with commits, retention, summaries,
 * health and alerts all working on the same pool, and keeps the alerts hooked to the commits for
 * as long as the object lives.
 */
#include "app/services.h"

#include <chrono>

#include "charts/series.h"

Services::Services(const Settings& settings, LogSink& out, LogSink& err)
    : settings(settings),
      out(out),
      err(err),
      pages(pageSettingsOf(settings)),
      clock([this](const std::string& line) { this->out.line(line); }),
      pool(settings.SQLserverip.c_str(), settings.SQLserverPort.c_str(), settings.username.c_str(),
           settings.password.c_str(), "kiv", settings.failover, out),
      commits(pool),
      retention(
          [this](std::int64_t cutoffMs, std::size_t maxRows) {
            return deleteReadingsBefore(pool, cutoffMs, maxRows);
          },
          [this](std::int64_t& newestMs) { return newestReadingTime(pool, newestMs); },
          settings.keepDays, out),
      summaries(pool, 2000, std::int64_t{settings.archiveAfterDays} * 86400000, &out),
      health(pool, healthSettingsOf(settings), HealthLearning::background),
      registrationRate(settings.registrationsPerMinute),
      alerts(pool, health, alertOptionsOf(settings), out) {
  // Before any route is registered, so every write runs under it.
  pool.setStatementWait(std::chrono::milliseconds(settings.statementWaitMs));
  commits.setListener(&alerts);
}

// Members are destroyed after this body, so the commits let go of the alerts while both still
// exist.
Services::~Services() { commits.setListener(nullptr); }
