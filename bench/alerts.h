// The benchmark of the alerts: "/postData" at 64 clients and "/postBatch"
// with 100 alert rules in force against the same loads without rules, in
// alternating turns on one server, and how soon a threshold crossing reaches
// a webhook receiver (in this process, on loopback) after the reply 200 to
// the reading that caused it, while the 64 clients post; and how soon after
// the end of its silent window a node that stopped posting reaches the
// receiver.
//
// Thread safety: alertsBench starts its own threads and server and returns
// when they have ended.
#pragma once

#include "dataio.h"

// Throws std::runtime_error when the database fails.
BenchSection alertsBench(const DataioBenchSetup& setup);
