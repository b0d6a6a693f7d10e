// The growth tables: how the left status report and the chart of one node
// cost as readings pile up, each beside the statements the server ran before
// (all readings scanned, every reading sent), measured in the same run.
//
// Thread safety: one thread runs the phase.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "direct.h"
#include "serverproc.h"

struct GrowthSetup {
  DbAccount bench;
  int serverPort = 0;
  bool quick = false;  // up to 1 million readings instead of 10 million
  // Starts the server under test (listening on serverPort).
  std::function<std::unique_ptr<ServerUnderTest>()> startServer;
  // The chart paint script (bench/chart_paint.js); empty skips the browser.
  std::string paintScript;
  // The dashboard view's scripts beside it (bench/dashboard_paint.js and
  // bench/chart_library.js); empty skips them.
  std::string dashboardScript;
  std::string libraryScript;
};

struct GrowthVerdict {
  std::string target;
  std::string measured;
  bool met;
};

struct GrowthResult {
  std::vector<std::pair<std::string, std::string>> sections;  // title, Markdown table
  std::vector<GrowthVerdict> verdicts;
};

// Empties kiv.nodedata, its aggregates, chart levels and archived blocks
// (TRUNCATE fires no trigger).
void emptyReadings(DirectConnection& db);

// Loads the data (sequence engine), measures and returns the tables.
GrowthResult growthPhase(const GrowthSetup& setup, DirectConnection& db);
