#include "app/services.h"

#include "charts/series.h"

Services::Services(const Settings& settings, LogSink& out, LogSink& err)
    : settings(settings),
      out(out),
      err(err),
      pages(pageSettingsOf(settings)),
      pool(settings.SQLserverip.c_str(), settings.SQLserverPort.c_str(), settings.username.c_str(),
           settings.password.c_str(), "kiv", settings.failover, out),
      commits(pool),
      retention(
          [this](std::int64_t cutoffMs, std::size_t maxRows) {
            return deleteReadingsBefore(pool, cutoffMs, maxRows);
          },
          settings.keepDays, out),
      summaries(pool, 2000),
      health(pool, healthSettingsOf(settings), HealthLearning::background) {}
