// The browser files that the server serves itself, and how the pages load
// them.
//
// ECharts 4.3.0 (echarts.min.js), the Material Symbols Outlined icon font
// (its stylesheet and font file) and uPlot 1.6.32 (the charts of /dashboard,
// webview.h) are taken from the npm packages pinned in
// assets/package-lock.json when the program is built, checked against the
// SHA-384 values of assets/integrity.txt and embedded into the program, so
// the server serves them from whatever folder it runs in. A build made
// without the npm registry embeds none of them; the pages then use the
// content-delivery network's copies only.
//
// The config.txt keys `assets` (network copies with the server's as fallback,
// or the server's only) and `refreshSeconds` (how often the chart page and
// the status frames fetch what is new) are read here.
//
// Thread safety: safe to call from any worker thread; the embedded files are
// read-only data of the program.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "json.h"

// How the generated pages load ECharts and the icon font, and how often the
// chart page and the status frames refresh themselves.
struct PageSettings {
  // Link the content-delivery network's copies (with their integrity values).
  bool networkCopies = true;
  // Use the server's own copies under /assets/: as the fallback of the
  // network copies, or alone when `networkCopies` is false.
  bool serverCopies = false;
  // Seconds between two fetches of what is new while the page is visible;
  // 0 turns the refresh off.
  int refreshSeconds = 5;
};

// Returns the bytes of the embedded file `name` (a name of
// assets/integrity.txt: "echarts", "iconcss", "iconfont", "uplot",
// "uplotcss"); empty when this
// build has no copy of it or the name is unknown.
std::string_view embeddedFile(std::string_view name);

// Returns whether this build embeds every file the pages can fall back to.
bool haveServerCopies();

// Returns the settings of a config.txt without `assets` and `refreshSeconds`:
// network copies, with the server's as fallback when this build has them,
// and a refresh every 5 s.
PageSettings defaultPageSettings();

// Returns "ok" when the `assets` and `refreshSeconds` keys of `config` are
// absent or valid, else the reason to print after "[error]errormessage:":
// an unknown `assets` value, `assets=local` in a build without the server's
// copies, or a `refreshSeconds` that is not a whole number from 0 to 3600.
std::string checkPageSettings(const Record& config);

// Returns the page settings that `config` asks for; a value that
// checkPageSettings refuses reads as the default.
PageSettings pageSettingsOf(const Record& config);

// The page settings of the server's settings, for this build.
PageSettings pageSettingsOf(const Settings& settings);

// A route that serves one embedded file: its path and its handler.
struct AssetRoute {
  std::string path;
  httplib::Server::Handler handler;
};

// The GET (and so HEAD) routes for the embedded files this build has:
// "/assets/echarts.min.js", "/assets/material-symbols-outlined.css" and
// "/assets/material-symbols-outlined.woff2", "/assets/uPlot.iife.min.js" and
// "/assets/uPlot.min.css". Each reply carries its content
// type, an ETag (the file's integrity value) and a day of caching; a request
// whose If-None-Match names that ETag gets 304 without a body.
std::vector<AssetRoute> assetRoutes();
