// The services of one running server, built side by side from its settings
// and handed to the routes (app/routes.h): the connection pool, the
// group commit of posted readings, the retention thread, the keeper of the
// chart summaries, the node health model, the cache of chart answers, and
// what the routes share besides.
//
// Thread safety: built and destroyed on the main thread; the routes use the
// members from any worker thread, each member as its own header allows.
#pragma once

#include <mutex>

#include "alerts/alerts.h"
#include "charts/series_cache.h"
#include "charts/summaries.h"
#include "config/settings.h"
#include "health/health.h"
#include "ingest/group_commit.h"
#include "pages/assets.h"
#include "store/registration_limits.h"
#include "store/retention.h"
#include "util/clock.h"
#include "util/log.h"
#include "yoursql.h"

struct Services {
  // Opens the pool (its threads start here) and starts the background work.
  // `settings`, `out` and `err` must outlive the services. The console
  // lines go to `out`, the error handler's to `err`.
  Services(const Settings& settings, LogSink& out, LogSink& err);
  // Unhooks the alerts from the group commit before they stop.
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  const Settings& settings;
  LogSink& out;
  LogSink& err;
  const PageSettings pages;
  // Tells steps of the wall clock, and judges nodes' own times against a
  // "now" that a step back cannot pull back.
  ClockWatch clock;
  SQLconnectPool pool;
  // The group commit of posted readings ("/postData").
  GroupCommit commits;
  const Retention retention;
  // The chart summaries of long series, kept in the background.
  const LevelKeeper summaries;
  // Node health, one model for every view and rule; learns the nodes' usual
  // intervals in the background.
  HealthModel health;
  // Answers of chart pages asked again while nothing of their node changed.
  SeriesCache charts;
  // Spares this server's own registrations their conflicts; the database's
  // unique name settles those with other servers.
  std::mutex registrationLock;
  // Registrations per client address.
  RegistrationRate registrationRate;
  // Alert rules checked on every stored reading and on silence, and their
  // webhook deliveries; handed every committed reading (alerts/alerts.h).
  Alerts alerts;
};
