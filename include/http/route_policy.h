// Who may use which route: requests from other web sites are refused on the
// routes that change what the server stores and on the read routes that cost
// much to answer, an optional admin password (HTTP Basic) guards the routes
// that reset readings or rewrite config.txt, and wrong passwords lock their
// client address out for a growing while. The Host names the server answers
// to (HostNames), so that a page whose DNS name is rebound to the server's
// address gets nothing. Also the settings that say who can reach the server
// at all: `adminPassword`, `listenAddress` and `allowedHosts`.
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
#include <string>
#include <vector>

#include "json.h"

// Returns whether `path` reaches a route that stores or deletes data or
// rewrites config.txt ("/postData", "/postSetup", "/BindName",
// "/resetGraph", "/postBatch"), matched as the HTTP library matches routes.
bool isWritingRoute(const std::string& path);

// Returns whether `path` reaches a read route whose answer costs much
// ("/GetGraph", "/GetSeries", "/export", "/GetstatusLeft",
// "/GetstatusRight"): another site's page must not make visitors' browsers
// run it.
bool isHeavyReadRoute(const std::string& path);

// Returns whether `path` reaches a route that the admin password guards
// ("/resetGraph", "/postSetup", "/setup.html").
bool isAdminRoute(const std::string& path);

// Returns whether a browser says the request comes from a page of another
// origin: `Sec-Fetch-Site` other than "same-origin" or "none" (the user's
// own navigation), or an `Origin` (or, when both are absent, a `Referer`)
// whose host and port differ from the request's `Host`. A request with none
// of these headers (curl, sensor nodes) is not cross-site.
bool isCrossSite(const httplib::Request& req);

// On a writing route or a heavy read route, refuses a cross-site request:
// status 403 and a plain-text reason. Returns whether it refused; otherwise leaves `res`
// untouched.
bool refuseCrossSite(const httplib::Request& req, httplib::Response& res);

// On an admin route, when `adminPassword` is not empty, refuses a request
// whose `Authorization` header is not HTTP Basic with that password (any
// user name): status 401 with `WWW-Authenticate` and a plain-text reason.
// Returns whether it refused; otherwise leaves `res` untouched. An empty
// `adminPassword` refuses nothing.
bool refuseWithoutAdmin(const httplib::Request& req, httplib::Response& res,
                        const std::string& adminPassword);

// The admin password and the wrong guesses of each client address. After
// kFreeGuesses wrong passwords from one address, that address is locked out
// of the admin routes for 1 s, then 2 s, 4 s, ... up to kLongestLockout for
// each further wrong one (429 with Retry-After, the password unchecked), with
// one console line per lockout; the right password clears the address's
// count. Other addresses are not affected. At most kTrackedAddresses are
// tracked; beyond that, those whose lockout has ended are forgotten first.
//
// Thread safety: safe to call from any worker thread.
class AdminGuard {
 public:
  static constexpr int kFreeGuesses = 5;
  static constexpr std::chrono::seconds kLongestLockout{300};
  static constexpr std::size_t kTrackedAddresses = 4096;

  // An empty password guards nothing.
  explicit AdminGuard(std::string password);

  // On an admin route, when a password is set: refuses a request from a
  // locked-out address (429), or one without the password (401, as
  // refuseWithoutAdmin). Returns whether it refused; otherwise leaves `res`
  // untouched.
  bool refuse(const httplib::Request& req, httplib::Response& res);

  const std::string& password() const { return password_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Guesses {
    int wrong = 0;
    Clock::time_point lockedUntil{};
  };
  void forgetSome(Clock::time_point now);

  const std::string password_;
  std::mutex mutex_;
  std::map<std::string, Guesses> byAddress_;
};

// Applies refuseCrossSite, then refuseWithoutAdmin. For the handlers of the
// writing POST routes ("/postData", "/postSetup", "/postBatch"), first thing.
bool refuseRequest(const httplib::Request& req, httplib::Response& res,
                   const std::string& adminPassword);

// For the pre-routing handler: applies refuseRequest to a request whose
// method carries no body that the library reads (not POST, PUT, PATCH, PRI
// or DELETE); a request with such a body passes, for its route's handler
// to refuse once the body is read. Returns whether it refused.
bool refuseBeforeRouting(const httplib::Request& req, httplib::Response& res,
                         const std::string& adminPassword);

// As the two above, with the admin password and its lockouts of `admin`.
bool refuseRequest(const httplib::Request& req, httplib::Response& res, AdminGuard& admin);
bool refuseBeforeRouting(const httplib::Request& req, httplib::Response& res, AdminGuard& admin);

// The names a request's Host may carry (its port aside): any IPv4 or
// bracketed IPv6 address (no DNS name can rebind to a literal address),
// "localhost" and names under ".localhost", this machine's host name (and its
// first label), and the configured names, all without regard to case and to
// a final dot. An empty Host passes (no browser sends one).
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

// Returns the names of `allowedHosts` (separated by ';'), or none when the
// key is absent.
std::vector<std::string> allowedHostsOf(const Record& config);

// Returns the record's `adminPassword`, or the empty text (no password) when
// the key is absent.
std::string adminPasswordOf(const Record& config);

// Returns the record's `listenAddress`, or "0.0.0.0" (every IPv4 interface)
// when the key is absent.
std::string listenAddressOf(const Record& config);

// Returns the start-up check's message for a bad `listenAddress` (not a
// dotted IPv4 address) or `allowedHosts` (an empty name, or a byte other
// than letters, digits, '-', '.' and '_'), or the empty text when the
// settings are good.
std::string accessSettingsProblem(const Record& config);
