// The benchmark of GET /GetHealth: the node health of 1,000 registered nodes
// holding 10 million readings (1 million in quick mode), against a plain
// GET /GetstatusLeft and GET /GetBindKey (HTTP alone) of the same server, in
// turns in the same run.
//
// Thread safety: starts its own servers and returns when they have ended.
#pragma once

#include "dataio.h"

// Throws std::runtime_error when the database fails or a reply is not 200.
BenchSection healthBench(const DataioBenchSetup& setup);
