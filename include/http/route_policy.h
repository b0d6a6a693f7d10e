// Who may use which route: requests from other web sites are refused on the
// routes that change what the server stores, and an optional admin password
// (HTTP Basic) guards the routes that reset readings or rewrite config.txt.
// Also the two settings that say who can reach the server at all:
// `adminPassword` and `listenAddress`.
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

#include <string>

#include "json.h"

// Returns whether `path` reaches a route that stores or deletes data or
// rewrites config.txt ("/postData", "/postSetup", "/BindName",
// "/resetGraph", "/postBatch"), matched as the HTTP library matches routes.
bool isWritingRoute(const std::string& path);

// Returns whether `path` reaches a route that the admin password guards
// ("/resetGraph", "/postSetup", "/setup.html").
bool isAdminRoute(const std::string& path);

// Returns whether a browser says the request comes from a page of another
// origin: `Sec-Fetch-Site` other than "same-origin" or "none" (the user's
// own navigation), or an `Origin` (or, when both are absent, a `Referer`)
// whose host and port differ from the request's `Host`. A request with none
// of these headers (curl, sensor nodes) is not cross-site.
bool isCrossSite(const httplib::Request& req);

// On a writing route, refuses a cross-site request: status 403 and a
// plain-text reason. Returns whether it refused; otherwise leaves `res`
// untouched.
bool refuseCrossSite(const httplib::Request& req, httplib::Response& res);

// On an admin route, when `adminPassword` is not empty, refuses a request
// whose `Authorization` header is not HTTP Basic with that password (any
// user name): status 401 with `WWW-Authenticate` and a plain-text reason.
// Returns whether it refused; otherwise leaves `res` untouched. An empty
// `adminPassword` refuses nothing.
bool refuseWithoutAdmin(const httplib::Request& req, httplib::Response& res,
                        const std::string& adminPassword);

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

// Returns the record's `adminPassword`, or the empty text (no password) when
// the key is absent.
std::string adminPasswordOf(const Record& config);

// Returns the record's `listenAddress`, or "0.0.0.0" (every IPv4 interface)
// when the key is absent.
std::string listenAddressOf(const Record& config);

// Returns the start-up check's message for a bad `listenAddress` (not a
// dotted IPv4 address), or the empty text when the settings are good.
std::string accessSettingsProblem(const Record& config);
