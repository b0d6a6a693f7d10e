#include "pages/assets.h"

#include <cstddef>

#include "kiv_asset_pins.h"

namespace {

struct ServedFile {
  const char* name;  // the name in assets/integrity.txt
  const char* route;
  const char* contentType;
  const char* integrity;  // the pinned SHA-384, also the ETag
};

// The stylesheet's font face names its file relatively, so the two font
// routes sit side by side.
constexpr ServedFile kServed[] = {
    {"echarts", "/assets/echarts.min.js", "text/javascript", KIV_INTEGRITY_ECHARTS},
    {"iconcss", "/assets/material-symbols-outlined.css", "text/css", KIV_INTEGRITY_ICONCSS},
    {"iconfont", "/assets/material-symbols-outlined.woff2", "font/woff2", KIV_INTEGRITY_ICONFONT},
    {"uplot", "/assets/uPlot.iife.min.js", "text/javascript", KIV_INTEGRITY_UPLOT},
    {"uplotcss", "/assets/uPlot.min.css", "text/css", KIV_INTEGRITY_UPLOTCSS},
};

// Browsers keep a copy for a day and then ask again with If-None-Match; a
// rebuild with other pins changes the ETag, so no copy outlives a pin for
// longer than that day.
constexpr char kCacheControl[] = "public, max-age=86400";

bool namesTag(const std::string& ifNoneMatch, const std::string& etag) {
  if (ifNoneMatch == "*") return true;
  // A list of tags, each possibly weak (W/"...").
  std::size_t at = 0;
  while ((at = ifNoneMatch.find(etag, at)) != std::string::npos) {
    const std::size_t end = at + etag.size();
    const bool startOk = at == 0 || ifNoneMatch[at - 1] == ' ' || ifNoneMatch[at - 1] == ',' ||
                         ifNoneMatch[at - 1] == '/';
    const bool endOk =
        end == ifNoneMatch.size() || ifNoneMatch[end] == ',' || ifNoneMatch[end] == ' ';
    if (startOk && endOk) return true;
    at = end;
  }
  return false;
}

}  // namespace

bool haveServerCopies() {
  for (const ServedFile& file : kServed)
    if (embeddedFile(file.name).empty()) return false;
  return true;
}

PageSettings defaultPageSettings() {
  PageSettings settings;
  settings.serverCopies = haveServerCopies();
  return settings;
}

std::string checkPageSettings(const Record& config) {
  const std::string problem =
      settingsProblem(config, SettingCheck::atStart, SettingFacts{haveServerCopies()});
  return problem.empty() ? "ok" : problem;
}

PageSettings pageSettingsOf(const Settings& settings) {
  PageSettings pages = defaultPageSettings();
  if (settings.assetsLocal && pages.serverCopies) pages.networkCopies = false;
  pages.refreshSeconds = settings.refreshSeconds;
  return pages;
}

PageSettings pageSettingsOf(const Record& config) {
  return pageSettingsOf(settingsOf(config, SettingFacts{haveServerCopies()}));
}

std::vector<AssetRoute> assetRoutes() {
  std::vector<AssetRoute> routes;
  for (const ServedFile& file : kServed) {
    const std::string_view bytes = embeddedFile(file.name);
    if (bytes.empty()) continue;
    const std::string etag = std::string("\"") + file.integrity + "\"";
    routes.push_back(
        {file.route, [file, bytes, etag](const httplib::Request& req, httplib::Response& res) {
           res.set_header("ETag", etag);
           res.set_header("Cache-Control", kCacheControl);
           if (namesTag(req.get_header_value("If-None-Match"), etag)) {
             res.status = 304;
             return;
           }
           // Sent from the program's own bytes, uncompressed: the library
           // would compress every reply anew, and its brotli (which
           // Chromium asks for) held a worker 2.3 s for ECharts' 750 KB.
           // On a LAN the bytes cost less, and browsers keep the copy.
           res.set_content_provider(
               bytes.size(), file.contentType,
               [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                 sink.write(bytes.data() + offset, length);
                 return true;
               });
         }});
  }
  return routes;
}
