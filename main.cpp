// kiv-server: the monitoring server for a network of sensor nodes.
//
// Checks config.txt, prints the banner, opens the connection pool, registers
// the routes and serves until SIGTERM or SIGINT (or a failed listening
// socket), then lets requests in flight finish and closes the pool.
#include <httplib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "charts/series.h"
#include "charts/summaries.h"
#include "export/export.h"
#include "html.h"
#include "http/front_door.h"
#include "http/route_policy.h"
#include "ingest/batch.h"
#include "ingest/group_commit.h"
#include "json.h"
#include "pages/assets.h"
#include "pages/escape.h"
#include "store/cluster.h"
#include "store/retention.h"
#include "tools.h"
#include "yoursql.h"

json configJson;
GuardedServer server;

namespace {

const std::string kStars(58, '*');
const char* const kPathError = "{\"message\":\"path error\"}";
// Far above any reading or setup body; a larger body is refused with 413
// before it is read.
constexpr std::size_t kPayloadLimit = 1 << 20;

// Waits for one key press on standard input; end of input ends the wait. On a
// terminal the line discipline is switched off for the wait, so any single
// key will do, not only Enter.
void waitForKeyPress() {
  termios saved{};
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  char key = 0;
  while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
  if (terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

// Binds like the library but without SO_REUSEPORT, so that a second server
// cannot share a port that one already serves.
void reuseAddressOnly(socket_t sock) {
  const int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool isQuantity(const std::string& name) {
  return name == "airPressure" || name == "lumen" || name == "humidity";
}

// Whether the body comes form-encoded, as the setup form posts it.
bool isForm(const httplib::Request& req) {
  return req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
}

void setFailure(httplib::Response& res, const StoreOutcome& outcome) {
  res.status = outcome.kind == StoreOutcome::Kind::refused ? 400 : 503;
  res.set_content(outcome.reason + "\n", "text/plain");
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  limitMallocArenas();
  std::string errormessage = initCheck(configJson);
  if (errormessage == "ok") errormessage = checkPageSettings(configJson.record);
  if (errormessage != "ok") {
    writeLine(stdout, "[error]errormessage:" + errormessage);
    waitForKeyPress();
    return 0;
  }
  const char* serverPort = configJson.record["serverPort"].c_str();
  const char* SQLserverip = configJson.record["SQLserverip"].c_str();
  const char* SQLserverPort = configJson.record["SQLserverPort"].c_str();
  const char* username = configJson.record["username"].c_str();
  const char* password = configJson.record["password"].c_str();
  const char* table = "kiv";
  const std::string bindKey = bindKeyOf(configJson.record);
  const std::string adminPassword = adminPasswordOf(configJson.record);
  const std::string listenAddress = listenAddressOf(configJson.record);
  const std::string listenShown = configJson.record.count("listenAddress") ? listenAddress : "*";
  const PageSettings pages = pageSettingsOf(configJson.record);

  writeLine(stdout, kStars);
  writeLine(stdout, "[Server log]Server begin!");
  writeLine(stdout, "[Server log]Server listen on " + listenShown + ":" + serverPort);
  writeLine(stdout, kStars);
  writeLine(stdout,
            std::string("[TIPS]Please open localhost:") + serverPort + " to view the website");
  writeLine(stdout, kStars);

  // Before the pool starts any thread: SIGTERM and SIGINT then reach only
  // this watcher, which ends listening gracefully.
  const StopSignals stopSignals([] { server.requestStop(); });
  SQLconnectPool dataPool(SQLserverip, SQLserverPort, username, password, table,
                          failoverOf(configJson.record));
  const Retention retention(dataPool, keepDaysOf(configJson.record));
  // The chart levels of long series, summarised in the background.
  const LevelKeeper levels(dataPool, 2000);
  std::mutex registrationLock;

  server.Post("/postData", [&](const httplib::Request& req, httplib::Response& res) {
    if (refuseRequest(req, res, adminPassword)) return;
    writeLine(stdout, visibleControls(req.body));
    json reading;
    reading.json_to_map(req.body);
    if (holdsControlByte(reading.record["Nodename"])) {
      res.status = 400;
      res.set_content("Nodename holds a control byte; node names are printable text\n",
                      "text/plain");
      return;
    }
    timeb t;
    reading.json_to_map("receiveTime:" + getTimeStampinString(t));
    const std::string receipt = readingReceipt(reading.record);
    const StoreOutcome outcome = SQLWrite(dataPool, reading.record, isbusy);
    reading.record.clear();
    if (!outcome.stored()) return setFailure(res, outcome);
    res.set_content(receipt, "text/plain");
  });
  server.Post("/postSetup", [&](const httplib::Request& req, httplib::Response& res) {
    if (refuseRequest(req, res, adminPassword)) return;
    const std::string problem = setupProblem(req.body, isForm(req));
    if (!problem.empty()) {
      res.status = 400;
      res.set_content("setup refused: " + problem + "; config.txt is unchanged\n", "text/plain");
      return;
    }
    // Settings the form does not know (the admin password, say) stay.
    const std::string stored = setupKeepingSettings(req.body, currentSetup("config.txt"));
    const std::string kept = stored == req.body ? "" : setupProblem(stored, false);
    if (!kept.empty()) {
      res.status = 400;
      res.set_content(
          "setup refused: with the kept settings " + kept + "; config.txt is unchanged\n",
          "text/plain");
      return;
    }
    writeSetup(stored);
    res.set_content("received\nSetupfile:" + setupEcho(stored) +
                        "\nThe setup will be enable in next initialization\nplease "
                        "manually return to main page",
                    "text/plain");
  });
  server.Get("/BindName", [&](const httplib::Request& req, httplib::Response& res) {
    const auto first = req.params.begin();
    if (first == req.params.end() || first->first != "key" || first->second != bindKey) {
      res.set_content("keyError", "text/plain");
      return;
    }
    StoreOutcome outcome;
    {
      // The lock spares this server's own registrations their conflicts;
      // the database's unique name settles those with other servers.
      const std::lock_guard<std::mutex> hold(registrationLock);
      timeb t;
      outcome = registerNextName(dataPool, isbusy, getTimeStamp(t));
    }
    if (!outcome.stored()) return setFailure(res, outcome);
    res.set_content("success", "text/plain");
  });
  server.Get("/GetGraph", [&](const httplib::Request& req, httplib::Response& res) {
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
    if (SQLGetSeries(dataPool, range, points)) {
      appendSeriesLists(points, receiveTimeLists, dataLists);
    }
    res.set_content(getGraphContent(std::move(receiveTimeLists), std::move(dataLists), pages),
                    "text/html");
  });
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    writeLine(stderr, "Server-error:" + visibleControls(req.method) + "\t" +
                          visibleControls(req.path) + "\tstatus:" + std::to_string(res.status));
    // A handler's own failure reply (400 or 503 with its reason) stays.
    if (res.body.empty()) res.set_content(kPathError, "text/plain");
  });
  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        writeLine(stderr, "Server-exception:" + visibleControls(req.method) + "\t" +
                              visibleControls(req.path) + "\t" + visibleControls(what));
        res.status = 500;
        res.body.clear();
      });
  server.Get("/resetGraph", [&](const httplib::Request&, httplib::Response& res) {
    if (!SQLClear(dataPool, isbusy)) {
      return setFailure(
          res, {StoreOutcome::Kind::unavailable, "readings not deleted: database unavailable"});
    }
    res.set_redirect("/", 303);
  });
  server.Get("/NewName", [&](const httplib::Request&, httplib::Response& res) {
    const std::string name = SQLNewName(dataPool, isbusy);
    if (name.empty()) {
      return setFailure(res, {StoreOutcome::Kind::unavailable, "no name: database unavailable"});
    }
    res.set_content(name, "text/plain");
  });
  server.Get("/GetNodeNameList", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(SQLGetNodeNameList(dataPool, isbusy), "text/plain");
  });
  server.Get("/GetBindKey", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bindKey, "text/plain");
  });
  server.Get("/GetstatusLeft", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(GetstatusLeft(dataPool, isbusy, SQLserverip, SQLserverPort, serverPort),
                    "text/plain");
  });
  server.Get("/GetstatusRight", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(GetstatusRight(dataPool, isbusy, SQLserverip, SQLserverPort, serverPort),
                    "text/plain");
  });
  server.Get("/index.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(getIndexCSS(), "text/css");
  });
  server.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("404", "text/plain");
  });
  server.Get("/status.html", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(getStatusHTML(pages), "text/html");
  });
  server.Get("/setup.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(getSetupHTML(), "text/html");
  });
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(getIndexHTML(dashboardNodeList(SQLGetNodeNames(dataPool, isbusy)), pages),
                    "text/html");
  });
  registerCommitRoutes(server, dataPool);
  registerSeriesRoutes(server, dataPool);
  registerAssetRoutes(server);
  registerBatchRoutes(server, dataPool);
  registerExportRoutes(server, dataPool);

  // Checks that answer a request before it is routed go here, one after
  // another. Bodies and heads are already held to their limits by the
  // server itself (guard.h). Other sites' pages and clients without the
  // admin password are refused before anything is changed (a POST by its
  // handler, once its body is read).
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (refuseBeforeRouting(req, res, adminPassword))
      return httplib::Server::HandlerResponse::Handled;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Replies are taken as the type they name, never sniffed (a text with a
  // control byte is no download), and the pages are framed by their own
  // origin only, so no other site can lay them under a decoy.
  server.set_default_headers(
      {{"X-Content-Type-Options", "nosniff"}, {"X-Frame-Options", "SAMEORIGIN"}});
  server.set_socket_options(reuseAddressOnly);
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100);
  server.set_keep_alive_timeout(5);
  server.set_payload_max_length(kPayloadLimit);

  const int port = cti(serverPort);
  // The library keeps only 16 bits of a port; a number outside the TCP range
  // cannot be bound and takes the same path as a refused bind.
  if (port >= 0 && port <= 65535) server.listen(listenAddress, port);
  return 0;
}
