#include "app/services.h"

#include "ingest/group_commit.h"

Services::Services(const Settings& settings)
    : settings(settings),
      pages(pageSettingsOf(settings)),
      pool(settings.SQLserverip.c_str(), settings.SQLserverPort.c_str(), settings.username.c_str(),
           settings.password.c_str(), "kiv", settings.failover),
      retention(pool, settings.keepDays),
      summaries(pool, 2000),
      health(pool, healthSettingsOf(settings), HealthLearning::background),
      alerts(pool, health, alertOptionsOf(settings)) {
  pool.commits().setListener(&alerts);
}

Services::~Services() { pool.commits().setListener(nullptr); }
