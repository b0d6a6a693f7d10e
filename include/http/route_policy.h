// Who may use which route: requests from other web sites are refused on the
// routes that change what the server stores and on the reads that cost much
// to answer, an optional admin password (HTTP Basic) guards the routes that
// reset readings or rewrite config.txt, and wrong passwords lock their client
// address out for a growing while. Which route is which is declared once, in
// the route table (app/routes.h). HostNames says which Host values are the
// server's own, so that a page whose DNS name is rebound to the server's
// address gets nothing (the front door refuses the rest, http/front_door.h).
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

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "util/log.h"

// Who may use a route. `writes`: the route stores or deletes data or
// rewrites config.txt, and a request from another site's page is refused
// (403). `admin`: when an admin password is set, the route asks for it
// (401). `heavy`: a read that costs much to answer (long charts, exports,
// status reports, node health), refused from another site's page like a write, so that no
// page can make its visitors' browsers run it (an `<img>` will do). Flags
// combine (`Access::writes | Access::admin`).
enum class Access : unsigned { open = 0, writes = 1, admin = 2, heavy = 4 };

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
  // `adminPassword` empty: no route asks for one. Lockouts are printed to
  // `out`, which must outlive the policy.
  RoutePolicy(const std::vector<RouteAccess>& routes, std::string adminPassword,
              LogSink& out = standardOutput());

  // The access of every route whose path matches `path`, joined; a path
  // that no guarded route matches is open.
  Access accessOf(const std::string& path) const;

  // On a writing or heavy route, refuses a cross-site request: status 403
  // and a plain-text reason. Returns whether it refused; otherwise leaves `res`
  // untouched.
  bool refuseCrossSite(const httplib::Request& req, httplib::Response& res) const;

  // On an admin route, when the admin password is set, refuses a request
  // whose `Authorization` header is not HTTP Basic with that password (any
  // user name): status 401 with `WWW-Authenticate` and a plain-text reason.
  // After kFreeGuesses wrong passwords from one client address, that address
  // is refused (429 with Retry-After, the password unchecked) for 1 s, then
  // 2 s, 4 s, ... up to kLongestLockout after each further wrong one, with
  // one console line per lockout; the right password clears the address's
  // count, and other addresses are not affected. At most kTrackedAddresses
  // are tracked (those whose lockout has ended are forgotten first). Returns
  // whether it refused; otherwise leaves `res` untouched.
  bool refuseWithoutAdmin(const httplib::Request& req, httplib::Response& res) const;

  static constexpr int kFreeGuesses = 5;
  static constexpr std::chrono::seconds kLongestLockout{300};
  static constexpr std::size_t kTrackedAddresses = 4096;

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
  LogSink& out_;

  // Wrong admin passwords by client address.
  struct Guesses {
    int wrong = 0;
    std::chrono::steady_clock::time_point lockedUntil{};
  };
  // Forgets the addresses whose lockout has ended, and more if need be;
  // the caller holds guessLock_.
  void forgetSomeGuesses(std::chrono::steady_clock::time_point now) const;
  mutable std::mutex guessLock_;
  mutable std::map<std::string, Guesses> guesses_;
};

// The names a request's Host may carry (its port aside): any IPv4 or
// bracketed IPv6 address (no DNS name can rebind to a literal address),
// "localhost" and names under ".localhost", this machine's host name (and its
// first label), and the configured names (`allowedHosts`), all without regard
// to case and to a final dot. An empty Host passes (no browser sends one).
//
// Thread safety: const after construction; safe from any thread.
class HostNames {
 public:
  explicit HostNames(std::vector<std::string> configured);
  // Returns whether a Host value (as sent, perhaps with ":port") is one of
  // the server's own.
  bool allows(const std::string& host) const;

 private:
  std::vector<std::string> names_;
};
