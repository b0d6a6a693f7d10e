#include "app/services.h"

Services::Services(const Settings& settings)
    : settings(settings),
      pages(pageSettingsOf(settings)),
      pool(settings.SQLserverip.c_str(), settings.SQLserverPort.c_str(), settings.username.c_str(),
           settings.password.c_str(), "kiv", settings.failover),
      retention(pool, settings.keepDays),
      summaries(pool, 2000),
      health(pool, healthSettingsOf(settings), HealthLearning::background) {}
