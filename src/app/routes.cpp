/*
 * Holds the table that maps paths to handlers and access flags, and binds it to the httplib
 * server. A handler gets the shared Services, turns the request into calls on the store, charts,
 * alerts or pages, and writes the Response. routeTable builds the table once, accessOf reduces it
 * to paths and flags, and registerRoutes binds its rows. POST handlers run behind a policy check
 * made here; GETs go straight to their handler, as their check runs before routing, in
 * setServerOptions.
 */
#include "app/routes.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "charts/series.h"
#include "export/export.h"
#include "health/health.h"
#include "html.h"
#include "ingest/batch.h"
#include "ingest/group_commit.h"
#include "json.h"
#include "pages/assets.h"
#include "pages/escape.h"
#include "pages/webview.h"
#include "store/cluster.h"
#include "tools.h"
#include "yoursql.h"

namespace {

using Request = httplib::Request;
using Response = httplib::Response;

bool isQuantity(const std::string& name) {
  return name == "airPressure" || name == "lumen" || name == "humidity";
}

// Whether the body comes form-encoded, as the setup form posts it.
bool isForm(const Request& req) {
  // Only the start is compared, so a charset after the media type does not matter.
  return req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
}

// The reason becomes the body, and a body that is not empty is left alone by the error handler in
// start.cpp.
void setFailure(Response& res, const StoreOutcome& outcome) {
  res.status = outcome.status();
  res.set_content(outcome.reason + "\n", "text/plain");
}

// Stores one reading. The body supplies the values and the server adds receiveTime; the receipt
// goes out only once commits.store reports the reading stored.
void postData(Services& s, const Request& req, Response& res) {
  s.out.line(visibleControls(req.body));
  json reading;
  reading.json_to_map(req.body);
  // Checked early, so a refused reading reaches neither the clock nor the store.
  if (holdsControlByte(reading.record["Nodename"])) {
    res.status = 400;
    res.set_content("Nodename holds a control byte; node names are printable text\n", "text/plain");
    return;
  }
  timeb t;
  const std::string arrival = getTimeStampinString(t);
  // The reading keeps the wall clock's stamp; a step of it is told.
  s.clock.observe(std::stoll(arrival));
  reading.json_to_map("receiveTime:" + arrival);
  const std::string receipt = readingReceipt(reading.record);
  const StoreOutcome outcome = s.commits.store(reading.record);
  reading.record.clear();
  if (!outcome.stored()) return setFailure(res, outcome);
  res.set_content(receipt, "text/plain");
}

// Checks the setup as it was sent and again with the settings kept from config.txt merged in. The
// file is written only after both checks, so the refusal texts hold true.
void postSetup(Services&, const Request& req, Response& res) {
  const std::string problem = setupProblem(req.body, isForm(req));
  if (!problem.empty()) {
    res.status = 400;
    res.set_content("setup refused: " + problem + "; config.txt is unchanged\n", "text/plain");
    return;
  }
  // Settings the form does not know (the admin password, say) stay.
  const std::string stored = setupKeepingSettings(req.body, currentSetup("config.txt"));
  // If merging changed nothing, the first check already covers the text. Otherwise the merged text
  // is checked with the form flag off.
  const std::string kept = stored == req.body ? "" : setupProblem(stored, false);
  if (!kept.empty()) {
    res.status = 400;
    res.set_content("setup refused: with the kept settings " + kept + "; config.txt is unchanged\n",
                    "text/plain");
    return;
  }
  writeSetup(stored);
  res.set_content("received\nSetupfile:" + setupEcho(stored) +
                      "\nThe setup will be enable in next initialization\nplease "
                      "manually return to main page",
                  "text/plain");
}

// Registers a node behind two gates: the bind key, then the rate for the sender's address. A wrong
// key returns before admit, so it is not counted against the address.
void bindName(Services& s, const Request& req, Response& res) {
  const auto first = req.params.begin();
  if (first == req.params.end() || first->first != "key" || first->second != s.settings.bindKey) {
    res.set_content("keyError", "text/plain");
    return;
  }
  // steady_clock does not jump when the wall clock is set, so the waits stay right. A result above
  // 0 is the wait in milliseconds.
  const std::int64_t wait = s.registrationRate.admit(
      req.remote_addr, std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
  if (wait > 0) {
    res.status = 429;
    // Rounded up to whole seconds, so the client is not told to come back early: 1 ms gives 1 and
    // 1500 ms gives 2.
    res.set_header("Retry-After", std::to_string((wait + 999) / 1000));
    res.set_content("registration refused: more than " +
                        std::to_string(s.settings.registrationsPerMinute) +
                        " registrations a minute from this address; try again in " +
                        std::to_string((wait + 999) / 1000) + " s\n",
                    "text/plain");
    return;
  }
  StoreOutcome outcome;
  {
    // Lets one call register at a time, with the time stamp taken under the lock so that stamps
    // follow the order of registration. The lock is released before the reply is written.
    const std::lock_guard<std::mutex> hold(s.registrationLock);
    timeb t;
    outcome = registerNextName(s.pool, getTimeStamp(t), nullptr, s.settings.registrationCap);
  }
  if (!outcome.stored()) return setFailure(res, outcome);
  res.set_content("success", "text/plain");
}

void getGraph(Services& s, const Request& req, Response& res) {
  if (!req.has_param("Nodename") || !req.has_param("DATAname") ||
      !isQuantity(req.get_param_value("DATAname"))) {
    res.set_content("paramsError", "text/html");
    return;
  }
  SeriesRequest range;
  if (!acceptSeriesRange(req, range, res)) return;
  range.DATAname = req.get_param_value("DATAname");
  range.Nodename = req.get_param_value("Nodename");
  std::vector<SeriesPoint> points;
  std::string receiveTimeLists;
  std::string dataLists;
  // If the charts cannot supply the series, both lists stay empty and the page is still sent.
  if (s.charts.get(s.pool, range, points)) {
    appendSeriesLists(points, receiveTimeLists, dataLists);
  }
  res.set_content(getGraphContent(std::move(receiveTimeLists), std::move(dataLists), s.pages),
                  "text/html");
}

void resetGraph(Services& s, const Request&, Response& res) {
  if (!SQLClear(s.pool, isbusy)) {
    return setFailure(
        res, {StoreOutcome::Kind::unavailable, "readings not deleted: database unavailable"});
  }
  // 303 makes the browser fetch the main page with GET, so reloading that page does not delete
  // again.
  res.set_redirect("/", 303);
}

void newName(Services& s, const Request&, Response& res) {
  const std::string name = SQLNewName(s.pool, isbusy);
  // An empty name means that none could be had, so the reply carries a failure status instead of
  // an empty body.
  if (name.empty()) {
    return setFailure(res, {StoreOutcome::Kind::unavailable, "no name: database unavailable"});
  }
  res.set_content(name, "text/plain");
}

void statusLeft(Services& s, const Request&, Response& res) {
  const Settings& c = s.settings;
  res.set_content(GetstatusLeft(s.pool, isbusy, c.SQLserverip, c.SQLserverPort, c.serverPort),
                  "text/plain");
}

void statusRight(Services& s, const Request&, Response& res) {
  const Settings& c = s.settings;
  res.set_content(GetstatusRight(s.pool, isbusy, c.SQLserverip, c.SQLserverPort, c.serverPort),
                  "text/plain");
}

// A handler of a feature module that takes the pool alone.
template <void (*answer)(SQLconnectPool&, const Request&, Response&)>
void withPool(Services& s, const Request& req, Response& res) {
  // `answer` is a template argument, so withPool<answerExport> is a plain function with the
  // signature the table expects and needs no lambda.
  answer(s.pool, req, res);
}

// A handler of the alerts.
template <void (*answer)(Alerts&, const Request&, Response&)>
void withAlerts(Services& s, const Request& req, Response& res) {
  answer(s.alerts, req, res);
}

// The flags follow what a route does, not its method: /BindName and /resetGraph are GETs yet carry
// Access::writes. They are joined with | where a route needs both writes and admin.
std::vector<Route> buildTable() {
  std::vector<Route> routes = {
      // Sensor nodes: readings and registration.
      {Method::post, "/postData", Access::writes, postData},
      {Method::post, "/postBatch", Access::writes,
       [](Services& s, const Request& req, Response& res) {
         // Batches are handed the alerts directly, while readings from postData go through
         // s.commits, which has the alerts as its listener.
         answerBatch(s.pool, s.clock, req, res, &s.alerts);
       }},
      {Method::get, "/BindName", Access::writes, bindName},
      {Method::get, "/NewName", Access::open, newName},
      {Method::get, "/GetBindKey", Access::open,
       [](Services& s, const Request&, Response& res) {
         res.set_content(s.settings.bindKey, "text/plain");
       }},
      // The dashboard and its data.
      {Method::get, "/", Access::open,
       [](Services& s, const Request&, Response& res) {
         res.set_content(getIndexHTML(dashboardNodeList(SQLGetNodeNames(s.pool, isbusy)), s.pages),
                         "text/html");
       }},
      {Method::get, "/index.css", Access::open,
       [](Services&, const Request&, Response& res) {
         res.set_content(getIndexCSS(), "text/css");
       }},
      {Method::get, "/favicon.ico", Access::open,
       [](Services&, const Request&, Response& res) { res.set_content("404", "text/plain"); }},
      {Method::get, "/GetNodeNameList", Access::open,
       [](Services& s, const Request&, Response& res) {
         res.set_content(SQLGetNodeNameList(s.pool, isbusy), "text/plain");
       }},
      {Method::get, "/GetGraph", Access::heavy, getGraph},
      {Method::get, "/GetSeries", Access::heavy,
       [](Services& s, const Request& req, Response& res) {
         answerSeries(s.pool, s.charts, req, res);
       }},
      {Method::get, "/export", Access::heavy, withPool<answerExport>},
      {Method::get, "/GetCommitStats", Access::open,
       [](Services& s, const Request& req, Response& res) {
         answerCommitStats(s.commits, req, res);
       }},
      // The dashboard view (web/dashboard/).
      {Method::get, "/dashboard", Access::open,
       [](Services& s, const Request& req, Response& res) {
         answerDashboard(s.pages, kChartPoints, req, res);
       }},
      // The status view and the setup form.
      {Method::get, "/status.html", Access::open,
       [](Services& s, const Request&, Response& res) {
         res.set_content(getStatusHTML(s.pages), "text/html");
       }},
      {Method::get, "/GetstatusLeft", Access::heavy, statusLeft},
      {Method::get, "/GetstatusRight", Access::heavy, statusRight},
      {Method::get, "/GetHealth", Access::heavy,
       [](Services& s, const Request& req, Response& res) { answerHealth(s.health, req, res); }},
      {Method::get, "/setup.html", Access::admin,
       [](Services&, const Request&, Response& res) {
         res.set_content(getSetupHTML(), "text/html");
       }},
      {Method::post, "/postSetup", Access::writes | Access::admin, postSetup},
      {Method::get, "/resetGraph", Access::writes | Access::admin, resetGraph},
      // Alerts: the states for every view, the rules behind the password.
      {Method::get, "/GetAlerts", Access::open, withAlerts<answerAlerts>},
      {Method::get, "/GetAlertRules", Access::admin, withAlerts<answerAlertRules>},
      {Method::post, "/postAlertRule", Access::writes | Access::admin,
       withAlerts<answerAlertStatement>},
      {Method::post, "/deleteAlertRule", Access::writes | Access::admin,
       withAlerts<answerAlertDelete>},
      {Method::get, "/alerts.html", Access::admin, withAlerts<answerAlertsPage>},
  };
  // The embedded browser files this build has, and the dashboard view's.
  std::vector<AssetRoute> files = assetRoutes();
  for (AssetRoute& file : dashboardFileRoutes()) files.push_back(std::move(file));
  for (AssetRoute& asset : files) {
    // Asset handlers take no Services, so each is wrapped to fit the table. It is moved into the
    // closure because `files` ends with this function while the table lives on.
    routes.push_back({Method::get, asset.path, Access::open,
                      [handler = std::move(asset.handler)](Services&, const Request& req,
                                                           Response& res) { handler(req, res); }});
  }
  return routes;
}

}  // namespace

// Built on the first call, just once even if threads race for it, and constant from then on.
// registerRoutes keeps pointers to its rows, so they must not move.
const std::vector<Route>& routeTable() {
  static const std::vector<Route> table = buildTable();
  return table;
}

std::vector<RouteAccess> accessOf(const std::vector<Route>& routes) {
  std::vector<RouteAccess> access;
  access.reserve(routes.size());
  for (const Route& route : routes) access.push_back({route.path, route.access});
  return access;
}

// The server's handlers hold references to `services` and `policy`, so both have to outlive the
// server.
void registerRoutes(httplib::Server& server, Services& services, const RoutePolicy& policy) {
  for (const Route& route : routeTable()) {
    const Route* row = &route;
    if (route.method == Method::get) {
      server.Get(route.path, [row, &services](const Request& req, Response& res) {
        row->handler(services, req, res);
      });
    } else {
      server.Post(route.path, [row, &services, &policy](const Request& req, Response& res) {
        // True means that the request is refused, so the handler must not run and change anything.
        if (policy.refuseRequest(req, res)) return;
        row->handler(services, req, res);
      });
    }
  }
}
