// The realistic workload of the storage benchmarks: 100 nodes, one reading
// a second each with up to 0.2 s of jitter, two-decimal values that drift
// slowly with noise on top, as sensors give them. The peers phase feeds it
// to the server and to the time-series databases; the archive phase loads
// it to measure the disk a reading takes.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

// The workload's number of nodes, ESP0 .. ESP99.
inline constexpr int kWorkloadNodes = 100;

struct Sample {
  int node;
  std::int64_t timeMs;
  std::string air, lumen, humidity;
};

// The n-th reading of the workload whose first second starts at `startMs`:
// node n mod 100, in second n / 100.
Sample sampleOf(std::uint64_t n, std::int64_t startMs);

// The reading as one line of a "/postBatch" body, with its own time.
std::string kivLine(const Sample& s);
