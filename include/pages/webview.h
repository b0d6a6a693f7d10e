// The server's own browser views: the dashboard at /dashboard (node health,
// charts on a real time axis with zoom and ranges, the status table), whose
// code lives as plain files under web/dashboard/ and is embedded into the
// program when it is built (cmake/web.cmake). The views draw their charts
// with the pinned uPlot served under /assets/ (assets.h), so they work on a
// network without the content-delivery network; a build without that copy
// loads uPlot from the network, checked against its pin.
//
// The view reads only JSON and text routes that exist beside it:
// /GetHealth (node states), /GetSeries (chart points), /GetstatusLeft and
// /GetstatusRight (the plain-text reports), /export (CSV of the shown range)
// and, when it exists, /GetAlerts (a missing route shows no alert panel).
//
// Thread safety: every function is safe to call from any worker thread; the
// embedded files are read-only data of the program.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "pages/assets.h"

// One embedded file of web/: its bytes and the SHA-256 of them (hex).
struct WebFile {
  std::string_view bytes;
  std::string_view sha256;
};

// Returns the embedded file `name`, a path under web/ such as
// "dashboard/index.html"; empty bytes when there is no such file.
WebFile webFile(std::string_view name);

// Returns the dashboard page: web/dashboard/index.html with the settings
// spliced in (where uPlot comes from, the refresh interval) and
// `maxPoints`, the most chart points the view asks /GetSeries for at once.
// Empty when the build has no index.html.
std::string getDashboardHTML(const PageSettings& settings, std::size_t maxPoints);

// Registers GET (and so HEAD) "/dashboard" (the page) and
// "/dashboard/<file>" for the view's scripts and stylesheet. Each reply
// carries its content type and an ETag and asks the browser to check it
// again before use, so a new build's files are seen at once; a request whose
// If-None-Match names the ETag gets 304 without a body. A file that is not
// embedded is not routed (the error handler's 404).
void registerDashboardRoutes(httplib::Server& server, const PageSettings& settings,
                             std::size_t maxPoints);
