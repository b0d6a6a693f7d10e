// The cluster section of kiv-bench: ingest through 1, 2 and 3 servers on a
// Galera cluster that scripts/cluster started, against one server on a
// standalone database, with the same clients, in one run.
//
// Thread safety: one thread runs a ClusterBench.
#pragma once

#include <string>
#include <vector>

#include "direct.h"

struct ClusterBench {
  std::string serverBinary;
  // The standalone database: the server's account, a free port for its
  // server, and the file holding the database's process id.
  DbAccount standalone;
  int standalonePort = 0;
  std::string standalonePidFile;
  // The folder of scripts/cluster (its files `nodes` and `account`, each
  // node's n<i>/db.pid); the servers it started listen on the nodes' ports.
  std::string clusterDir;
  int clients = 48;
  int rounds = 3;
  double sliceSeconds = 5;
  int loadThreads = 2;
};

// A table: its header and rows of cells.
struct CellTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

// Measures and returns the section's two tables: ingest per configuration,
// and what each node's database process spent. Throws std::runtime_error
// when the cluster folder cannot be read or a server does not start.
std::vector<CellTable> clusterIngestTables(const ClusterBench& bench);
