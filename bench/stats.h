// Latency summaries for the benchmark tables.
//
// Thread safety: plain functions on the caller's data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Latencies of one measured run, in milliseconds.
struct LatencySummary {
  std::size_t count = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  double maxMs = 0;
};

// Sorts `micros` in place and returns its nearest-rank median, 99th
// percentile and maximum. An empty vector gives all zeros.
LatencySummary summarize(std::vector<std::uint32_t>& micros);

// Returns the nearest-rank `fraction` (0 < fraction <= 1) of a sorted vector,
// in milliseconds; 0 for an empty one.
double percentileMs(const std::vector<std::uint32_t>& sorted, double fraction);

// Returns `value` with `decimals` digits after the point.
std::string fixed(double value, int decimals);

// Returns numerator / denominator with two decimals, or "n/a" when the
// denominator is 0.
std::string ratio(double numerator, double denominator);
