#include "pages/webview.h"

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "kiv_asset_pins.h"

namespace {

// The browser checks its copy on each use (a 304 costs a round trip), so a
// rebuilt server never leaves an old script beside a new page.
constexpr char kCacheControl[] = "no-cache";

struct ViewFile {
  const char* name;  // under web/
  const char* route;
  const char* contentType;
};

constexpr ViewFile kViewFiles[] = {
    {"dashboard/dashboard.js", "/dashboard/dashboard.js", "text/javascript"},
    {"dashboard/dashboard.css", "/dashboard/dashboard.css", "text/css"},
};

// Replaces every `key` in `text` by `value`.
void splice(std::string& text, const std::string& key, const std::string& value) {
  for (std::size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
}

bool namesTag(const std::string& ifNoneMatch, const std::string& etag) {
  return ifNoneMatch == "*" || ifNoneMatch.find(etag) != std::string::npos;
}

// Sets the reply of `body` with its tag: 304 when the request names the tag.
void reply(const httplib::Request& req, httplib::Response& res, const std::string& body,
           const std::string& etag, const char* contentType) {
  res.set_header("ETag", etag);
  res.set_header("Cache-Control", kCacheControl);
  if (namesTag(req.get_header_value("If-None-Match"), etag)) {
    res.status = 304;
    return;
  }
  res.set_content(body, contentType);
}

}  // namespace

std::string getDashboardHTML(const PageSettings& settings, std::size_t maxPoints) {
  std::string page(webFile("dashboard/index.html").bytes);
  if (page.empty()) return page;
  // uPlot from the server when it has the copy, else from the network
  // (checked against the same pin).
  const bool local = !embeddedFile("uplot").empty() && !embeddedFile("uplotcss").empty();
  splice(page, "@UPLOT_JS@",
         local ? "/assets/uPlot.iife.min.js"
               : "https://cdn.jsdelivr.net/npm/uplot@1.6.32/dist/uPlot.iife.min.js");
  splice(page, "@UPLOT_CSS@",
         local ? "/assets/uPlot.min.css"
               : "https://cdn.jsdelivr.net/npm/uplot@1.6.32/dist/uPlot.min.css");
  splice(page, "@UPLOT_JS_INTEGRITY@", KIV_INTEGRITY_UPLOT);
  splice(page, "@UPLOT_CSS_INTEGRITY@", KIV_INTEGRITY_UPLOTCSS);
  splice(page, "@REFRESH_SECONDS@", std::to_string(settings.refreshSeconds));
  splice(page, "@MAX_POINTS@", std::to_string(maxPoints));
  splice(page, "@DASHBOARD_JS_SHA@", std::string(webFile("dashboard/dashboard.js").sha256));
  splice(page, "@DASHBOARD_CSS_SHA@", std::string(webFile("dashboard/dashboard.css").sha256));
  return page;
}

void answerDashboard(const PageSettings& settings, std::size_t maxPoints,
                     const httplib::Request& req, httplib::Response& res) {
  const std::string page = getDashboardHTML(settings, maxPoints);
  if (page.empty()) {
    res.status = 404;
    return;
  }
  // The page's own tag covers what was spliced in as well as the file.
  const std::string etag = "\"" + std::to_string(std::hash<std::string>{}(page)) + "\"";
  reply(req, res, page, etag, "text/html; charset=utf-8");
}

std::vector<AssetRoute> dashboardFileRoutes() {
  std::vector<AssetRoute> routes;
  for (const ViewFile& file : kViewFiles) {
    const WebFile embedded = webFile(file.name);
    if (embedded.bytes.empty()) continue;
    const std::string etag = "\"" + std::string(embedded.sha256) + "\"";
    const std::string_view bytes = embedded.bytes;
    const char* type = file.contentType;
    routes.push_back(
        {file.route, [bytes, etag, type](const httplib::Request& req, httplib::Response& res) {
           reply(req, res, std::string(bytes), etag, type);
         }});
  }
  return routes;
}
