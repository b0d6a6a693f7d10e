/*
 * Latencies come in as whole microseconds and are ranked, turned into milliseconds and formatted
 * as table text.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

double percentileMs(const std::vector<std::uint32_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  // Ten samples at 0.99 give ceil(9.9) = 10, so index 9; at 0.50 they give index 4. Raising the
  // rank to at least 1 keeps the unsigned subtraction from wrapping.
  const double rank = std::ceil(fraction * static_cast<double>(sorted.size()));
  const std::size_t index =
      std::min(sorted.size() - 1, static_cast<std::size_t>(std::max(rank, 1.0)) - 1);
  return sorted[index] / 1000.0;
}

LatencySummary summarize(std::vector<std::uint32_t>& micros) {
  // percentileMs picks by position, so the sort must come first.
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
