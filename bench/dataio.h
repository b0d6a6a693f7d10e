// The benchmarks of data in and out: readings per second through
// "/postBatch" against the database's own multi-row INSERT of the same
// sizes, "/export" against the raw SELECT of the same rows (and the server's
// peak memory over 10 million rows), and the ingest tail while the
// retention thread purges millions of old readings. Each compares with a
// baseline measured in the same run, side by side in short turns.
//
// Thread safety: each function starts its own threads and servers and
// returns when they have ended.
#pragma once

#include <string>
#include <vector>

#include "direct.h"

struct DataioBenchSetup {
  std::string serverBinary;
  int serverPort = 0;
  // config.txt of the server under test, without keepDays.
  std::string config;
  DbAccount bench;
  bool quick = false;
  int loadThreads = 2;
};

struct BenchVerdict {
  std::string target;
  std::string measured;
  bool met = false;
};

// A section of the report: its Markdown tables and the targets it checked.
struct BenchSection {
  std::string title;
  std::string markdown;
  std::vector<BenchVerdict> verdicts;
};

// Batches of 1, 10, 100 and 1000 readings at 1 and 8 clients, and
// "/postData" at 8 clients. Throws std::runtime_error when the database
// fails.
BenchSection batchBench(const DataioBenchSetup& setup);

// One node's 1 million readings (200 thousand in quick mode) and then every
// node's 10 million (2 million), with the server's peak resident memory.
BenchSection exportBench(const DataioBenchSetup& setup);

// "/postData" p99 at 8 clients while a server with keepDays=1 purges 10
// million old readings (1 million in quick mode), against the same load
// without the purge.
BenchSection purgeBench(const DataioBenchSetup& setup);
