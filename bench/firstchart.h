// The first chart of a big node: the whole range of a node of 10 million
// readings (1 million in quick mode) in a database of 11 million, each ask
// a range the server's cache has not seen, and the same chart asked again,
// beside the database's own count of the level rows that chart reads and a
// fetch of them as the server read them before (every column as text).
//
// Thread safety: one thread runs the phase; it starts and stops its servers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataio.h"
#include "direct.h"
#include "serverproc.h"

struct FirstChartSetup {
  DbAccount bench;
  int serverPort = 0;
  bool quick = false;
  // Starts a server binary under test (listening on serverPort): the one
  // measured first, then each compared one, on the same data.
  std::vector<std::string> binaries;
  std::function<std::unique_ptr<ServerUnderTest>(const std::string& binary)> startServer;
  // The width of the level rows the chart of [first, last] reads (the
  // server's own grid rule), for the direct statements.
  std::function<std::int64_t(std::int64_t first, std::int64_t last)> gridWidth;
};

// Loads the data (sequence engine, triggers on), lets the first server's
// keeper summarise it and measures every binary in turn. Throws
// std::runtime_error when the database fails.
BenchSection firstChartBench(const FirstChartSetup& setup, DirectConnection& db);
