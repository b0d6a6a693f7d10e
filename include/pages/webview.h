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
#include <vector>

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

// Answers GET (and so HEAD) "/dashboard": the page of getDashboardHTML,
// with an ETag of its text and "no-cache", so the browser checks its copy
// on each use; a request whose If-None-Match names the ETag gets 304
// without a body.
void answerDashboard(const PageSettings& settings, std::size_t maxPoints,
                     const httplib::Request& req, httplib::Response& res);

// The GET (and so HEAD) routes "/dashboard/<file>" of the view's script and
// stylesheet that this build embeds, each with its content type, an ETag
// (the file's SHA-256) and "no-cache", and 304 for a request whose
// If-None-Match names the ETag.
std::vector<AssetRoute> dashboardFileRoutes();
