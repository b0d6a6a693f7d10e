// The route table: every route of the server, declared once with its method,
// its path (as the HTTP library matches it: a regular expression over the
// whole path), its access and its handler. The refusals of other sites'
// pages and of clients without the admin password (http/route_policy.h) are
// derived from the same rows, so a route cannot be served without them.
//
// Adding a route is one row in routeTable() (src/app/routes.cpp):
//   {Method::get, "/GetHealth", Access::open,
//    [](Services& s, const httplib::Request& req, httplib::Response& res) {
//      answerHealth(s.pool, req, res);
//    }},
// with the handler in the feature's folder (say health/) taking the services
// it needs, and any new service a member of Services (app/services.h).
// Access: `open` for reading; `writes` for a route that stores or deletes
// data or rewrites config.txt (refused from another site's page);
// `Access::admin` when it must ask for the admin password too (combine
// them with `|`).
//
// Thread safety: the table is built once and never changes; handlers run on
// any worker thread, several at once.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <vector>

#include "app/services.h"
#include "http/route_policy.h"

enum class Method { get, post };

struct Route {
  Method method;
  std::string path;
  Access access;
  std::function<void(Services&, const httplib::Request&, httplib::Response&)> handler;
};

// Every route, in the order they are registered.
const std::vector<Route>& routeTable();

// The paths and access of `routes`, for a RoutePolicy.
std::vector<RouteAccess> accessOf(const std::vector<Route>& routes);

// Registers every route of the table on `server`, its handler called with
// `services`. A POST handler is refused by `policy` first, once the body is
// read (requests without a body are refused before routing, see
// serveWithOptions in app/start.h). `services` and `policy` must outlive
// the server's serving.
void registerRoutes(httplib::Server& server, Services& services, const RoutePolicy& policy);
