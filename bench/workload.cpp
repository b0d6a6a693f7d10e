/*
 * Derives each reading from its number and the start time alone, without stored random state, so
 * equal arguments reproduce equal readings in any order or thread.
 */
#include "workload.h"

#include <cmath>
#include <cstdio>

namespace {

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

std::string cents(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", std::round(value * 100) / 100);
  return text;
}

}  // namespace

Sample sampleOf(std::uint64_t n, std::int64_t startMs) {
  Sample s;
  s.node = static_cast<int>(n % kWorkloadNodes);
  const std::uint64_t second = n / kWorkloadNodes;
  const std::uint64_t h = mix(n);
  // Reading 250 is node 50 in second 2; jitter of 0 to 199 ms stays below the one-second step, so
  // a node's times keep rising.
  s.timeMs =
      startMs + static_cast<std::int64_t>(second) * 1000 + static_cast<std::int64_t>(h % 200);
  const double t = static_cast<double>(second) / 3600.0 + s.node;
  // Drops the low eight bits of the hash and scales to -0.5 up to 0.499.
  const double noise = (static_cast<double>((h >> 8) % 1000) - 500) / 1000.0;
  s.air = cents(1013.25 + 6 * std::sin(t / 7) + 0.3 * noise);
  s.lumen = cents(300 + 250 * std::sin(t) + 4 * noise);
  s.humidity = cents(45 + 15 * std::sin(t / 3 + 1) + 0.5 * noise);
  return s;
}

std::string kivLine(const Sample& s) {
  return "Nodename=ESP" + std::to_string(s.node) + "&airPressure=" + s.air + "&lumen=" + s.lumen +
         "&humidity=" + s.humidity + "&time=" + std::to_string(s.timeMs) + "\n";
}
