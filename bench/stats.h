// Latency summaries, Markdown tables, progress lines and process figures
// shared by the benchmark phases.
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

// Writes "[bench] `line`" to standard error, for progress on long phases.
void progress(const std::string& line);

// Returns a Markdown table of `header` and `rows` (each row as many cells as
// the header).
std::string markdownTable(const std::vector<std::string>& header,
                          const std::vector<std::vector<std::string>>& rows);

// Returns the user and system CPU seconds that process `pid` (all its
// threads) has used so far; 0 when /proc cannot tell.
double cpuSeconds(int pid);

// Returns the wall clock in milliseconds since the epoch.
std::int64_t wallMs();
