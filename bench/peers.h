// The server beside the time-series databases people would pick instead:
// InfluxDB 1.6 and VictoriaMetrics from Debian's packages, each started in a
// temporary folder of its own on 127.0.0.1, fed the same readings by the
// same load generator in alternating rounds, with the CPU each system used
// per stored reading (the server and its database together) and each one's
// durability beside its figures. Other kiv-server binaries (an older build)
// take part in the same rounds, so that before and after share a run.
//
// Thread safety: peersBench starts its own processes and threads and
// returns when they have ended.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dataio.h"
#include "direct.h"

struct PeersSetup {
  std::string serverBinary;
  // Further kiv-server binaries measured in the same rounds.
  std::vector<std::string> compared;
  // config.txt of a server listening on the given port.
  std::function<std::string(int port)> config;
  DbAccount bench;
  bool quick = false;
  int loadThreads = 2;
  // The peers' programs; a missing one is left out of the tables (and said
  // so). scripts/bench installs them when the phase is asked for.
  std::string influxd = "/usr/bin/influxd";
  std::string victoriaMetrics = "/usr/bin/victoria-metrics";
};

// Batches of 1,000 readings at 8 clients and one reading per request at 1,
// 8 and 64 clients, each system in turn, rounds alternated. Throws
// std::runtime_error when the database fails.
BenchSection peersBench(const PeersSetup& setup);
