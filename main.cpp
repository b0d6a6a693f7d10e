// kiv-server: the monitoring server for a network of sensor nodes.
//
// Checks config.txt and reads its settings (config/), prints the banner,
// builds the services (app/services.h), registers the route table
// (app/routes.h), sets the server's options and serves until SIGTERM or
// SIGINT (or a failed listening socket), then lets requests in flight finish
// and closes the pool.
#include <csignal>
#include <string>

#include "app/routes.h"
#include "app/services.h"
#include "app/start.h"
#include "config/settings.h"
#include "http/front_door.h"
#include "http/route_policy.h"
#include "json.h"
#include "pages/assets.h"
#include "tools.h"
#include "util/log.h"

json configJson;
GuardedServer server;

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  ConsoleLog out(stdout);
  ConsoleLog err(stderr);
  limitMallocArenas();
  std::string errormessage = initCheck(configJson);
  if (errormessage == "ok") errormessage = checkPageSettings(configJson.record);
  if (errormessage != "ok") {
    out.line("[error]errormessage:" + errormessage);
    waitForKeyPress();
    return 0;
  }
  const Settings settings = settingsOf(configJson.record, SettingFacts{haveServerCopies()});
  printBanner(settings, out);

  // Before the pool starts any thread: SIGTERM and SIGINT then reach only
  // this watcher, which ends listening gracefully.
  const StopSignals stopSignals([] { server.requestStop(); });
  Services services(settings, out, err);

  const RoutePolicy policy(accessOf(routeTable()), settings.adminPassword);
  registerRoutes(server, services, policy);
  setServerOptions(server, policy, err);

  // The library keeps only 16 bits of a port; a number outside the TCP range
  // cannot be bound and takes the same path as a refused bind.
  const int port = settings.serverPortNumber;
  if (port >= 0 && port <= 65535) server.listen(settings.listenAddress, port);
  return 0;
}
