// Who may use which route: requests from other web sites are refused on the
// routes that change what the server stores, and an optional admin password
// (HTTP Basic) guards the routes that reset readings or rewrite config.txt.
// Which route is which is declared once, in the route table (app/routes.h).
//
// The checks look at the request's path as the HTTP library routes it (a
// route's path is a regular expression that must match the whole path), so
// a path that reaches a guarded route is always checked. A request without
// a body is refused before routing; one with a body (POST) is refused by its
// route's handler, after the library has read the body: a body left unread
// on a kept-alive connection would be taken as the next request, one that
// carries none of the headers that told where it came from.
//
// Thread safety: every function is safe to call from any worker thread.
#pragma once

#include <httplib.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

// Who may use a route. `writes`: the route stores or deletes data or
// rewrites config.txt, and a request from another site's page is refused
// (403). `admin`: when an admin password is set, the route asks for it
// (401). A route may be both (`Access::writes | Access::admin`).
enum class Access : unsigned { open = 0, writes = 1, admin = 2 };

constexpr Access operator|(Access a, Access b) {
  return static_cast<Access>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

// Whether `access` includes every flag of `flag`.
constexpr bool has(Access access, Access flag) {
  return (static_cast<unsigned>(access) & static_cast<unsigned>(flag)) ==
         static_cast<unsigned>(flag);
}

// A route's path, as the HTTP library matches it (a regular expression
// that must match the whole path), and its access.
struct RouteAccess {
  std::string path;
  Access access;
};

// Returns whether a browser says the request comes from a page of another
// origin: `Sec-Fetch-Site` other than "same-origin" or "none" (the user's
// own navigation), or an `Origin` (or, when both are absent, a `Referer`)
// whose host and port differ from the request's `Host`. A request with none
// of these headers (curl, sensor nodes) is not cross-site.
bool isCrossSite(const httplib::Request& req);

// The refusals of one server, derived from the access of its routes (the
// route table, app/routes.h) and its admin password.
class RoutePolicy {
 public:
  // `adminPassword` empty: no route asks for one.
  RoutePolicy(const std::vector<RouteAccess>& routes, std::string adminPassword);

  // The access of every route whose path matches `path`, joined; a path
  // that no guarded route matches is open.
  Access accessOf(const std::string& path) const;

  // On a writing route, refuses a cross-site request: status 403 and a
  // plain-text reason. Returns whether it refused; otherwise leaves `res`
  // untouched.
  bool refuseCrossSite(const httplib::Request& req, httplib::Response& res) const;

  // On an admin route, when the admin password is set, refuses a request
  // whose `Authorization` header is not HTTP Basic with that password (any
  // user name): status 401 with `WWW-Authenticate` and a plain-text reason.
  // Returns whether it refused; otherwise leaves `res` untouched.
  bool refuseWithoutAdmin(const httplib::Request& req, httplib::Response& res) const;

  // Applies refuseCrossSite, then refuseWithoutAdmin. For the handlers of
  // the routes with a body (POST), first thing, once the body is read.
  bool refuseRequest(const httplib::Request& req, httplib::Response& res) const;

  // For the pre-routing handler: applies refuseRequest to a request whose
  // method carries no body that the library reads (not POST, PUT, PATCH,
  // PRI or DELETE); a request with such a body passes, for its route's
  // handler to refuse once the body is read. Returns whether it refused.
  bool refuseBeforeRouting(const httplib::Request& req, httplib::Response& res) const;

 private:
  // The guarded routes only, compiled once; a const regex is safe to share
  // between threads.
  std::vector<std::pair<std::regex, Access>> routes_;
  const std::string adminPassword_;
};
