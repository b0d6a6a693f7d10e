/*
 * Reduces raw microsecond latencies, process counters and text cells to the figures and tables of
 * a benchmark report. Latencies are sorted once and then read by rank, so percentileMs relies on
 * the order that summarize establishes.
 */
#include "stats.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

double percentileMs(const std::vector<std::uint32_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  // Rounding up picks a measured value and never interpolates: 150 samples at 0.99 give 148.5, so
  // rank 149, index 148.
  const double rank = std::ceil(fraction * static_cast<double>(sorted.size()));
  // The lower bound of 1 keeps the unsigned subtraction from wrapping at rank 0; the upper bound
  // keeps the index on the last sample.
  const std::size_t index =
      std::min(sorted.size() - 1, static_cast<std::size_t>(std::max(rank, 1.0)) - 1);
  return sorted[index] / 1000.0;
}

LatencySummary summarize(std::vector<std::uint32_t>& micros) {
  std::sort(micros.begin(), micros.end());
  LatencySummary s;
  s.count = micros.size();
  s.p50Ms = percentileMs(micros, 0.50);
  s.p99Ms = percentileMs(micros, 0.99);
  s.maxMs = percentileMs(micros, 1.0);
  return s;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string ratio(double numerator, double denominator) {
  if (denominator == 0) return "n/a";
  return fixed(numerator / denominator, 2);
}

void progress(const std::string& line) { std::cerr << "[bench] " << line << std::endl; }

std::string markdownTable(const std::vector<std::string>& header,
                          const std::vector<std::vector<std::string>>& rows) {
  auto line = [](const std::vector<std::string>& cells) {
    std::string text = "|";
    for (const std::string& cell : cells) text += " " + cell + " |";
    return text + "\n";
  };
  // The header's line already ends in a newline, so this bar opens the separator row; two columns
  // give "|---|---|".
  std::string text = line(header) + "|";
  for (std::size_t i = 0; i < header.size(); ++i) text += "---|";
  text += "\n";
  for (const auto& row : rows) text += line(row);
  return text;
}

double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name (field 2) may hold blanks; the fields after its ')'
  // are counted from there.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the blank after it, so the stream starts at field 3.
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  // Read as text because field 3, the process state, is a letter.
  for (int i = 3; i <= 13; ++i) fields >> skip;  // fields before utime (14), stime (15)
  double user = 0, system = 0;
  fields >> user >> system;
  // Both counters are in clock ticks: 250 ticks at 100 a second are 2.5 s.
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
