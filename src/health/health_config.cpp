// The health settings of config.txt, apart from the model, so that the
// start-up check of config.txt needs nothing of the database layer.
#include <cstdlib>
#include <string>

#include "health/health.h"

namespace {

constexpr std::int64_t kMostWindowMs = 31536000000;  // a year

const char* const kFactorKeys[] = {"healthLateFactor", "healthSilentFactor"};
const char* const kWindowKeys[] = {"healthSilentFloor", "healthSilentWindow"};

// A decimal number from 1 to 1000: digits with at most one point inside.
bool readFactor(const std::string& text, double& out) {
  // The empty test comes first because front() and back() need at least one character. "2.5"
  // passes, while ".5", "5." and a lone "." are refused here.
  if (text.empty() || text.size() > 12 || text.front() == '.' || text.back() == '.') return false;
  int points = 0;
  for (const char c : text) {
    if (c == '.') {
      ++points;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  if (points > 1) return false;
  out = std::strtod(text.c_str(), nullptr);
  // A value out of range has already been written to `out`: "0.5" stores 0.5 and returns false, so
  // callers must use `out` only on true.
  return out >= 1 && out <= 1000;
}

// Whole milliseconds, 1000 to a year (or 0 where `zero` allows).
bool readWindow(const std::string& text, bool zero, std::int64_t& out) {
  // Twelve digits fit easily in 64 bits, so the conversion below cannot overflow; 999999999999
  // gets that far and fails the range test.
  if (text.empty() || text.size() > 12) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  out = std::strtoll(text.c_str(), nullptr, 10);
  return (zero && out == 0) || (out >= 1000 && out <= kMostWindowMs);
}

}  // namespace

// Returns the first problem found, factors before windows, or an empty string when there is none.
// An absent key is no problem.
std::string healthSettingsProblem(const Record& config) {
  for (const char* key : kFactorKeys) {
    const auto it = config.find(key);
    double factor = 0;
    if (it != config.end() && !readFactor(it->second, factor))
      return std::string(key) + " should be a number from 1 to 1000";
  }
  for (const char* key : kWindowKeys) {
    const auto it = config.find(key);
    std::int64_t window = 0;
    // Must agree with the flags healthSettingsOf passes, or a value accepted here would be ignored
    // there.
    const bool zero = std::string(key) == "healthSilentWindow";
    if (it != config.end() && !readWindow(it->second, zero, window))
      return std::string(key) + " should be whole milliseconds from 1000 to 31536000000" +
             (zero ? " (or 0)" : "");
  }
  return std::string();
}

// Reports nothing: a key that is absent or refused by its reader leaves that field as
// HealthSettings initialises it.
HealthSettings healthSettingsOf(const Record& config) {
  HealthSettings settings;
  const auto factor = [&config](const char* key, double& into) {
    const auto it = config.find(key);
    double value = 0;
    // Reading into a local first keeps a refused number out of the settings.
    if (it != config.end() && readFactor(it->second, value)) into = value;
  };
  const auto window = [&config](const char* key, bool zero, std::int64_t& into) {
    const auto it = config.find(key);
    std::int64_t value = 0;
    if (it != config.end() && readWindow(it->second, zero, value)) into = value;
  };
  factor("healthLateFactor", settings.lateFactor);
  factor("healthSilentFactor", settings.silentFactor);
  window("healthSilentFloor", false, settings.silentFloorMs);
  window("healthSilentWindow", true, settings.silentWindowMs);
  return settings;
}
