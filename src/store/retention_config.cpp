// The `keepDays` setting, apart from the purge thread, so that the start-up
// check of config.txt needs nothing of the database layer.
#include "store/retention.h"

std::string keepDaysProblem(const Record& config) {
  const auto it = config.find("keepDays");
  if (it == config.end()) return std::string();
  const std::string& text = it->second;
  const std::string message =
      "keepDays should be a whole number of days (1-" + std::to_string(kMaxKeepDays) + ")";
  if (text.empty() || text.size() > 5) return message;
  for (const char c : text) {
    if (c < '0' || c > '9') return message;
  }
  const int days = std::stoi(text);
  return days >= 1 && days <= kMaxKeepDays ? std::string() : message;
}

int keepDaysOf(const Record& config) {
  const auto it = config.find("keepDays");
  if (it == config.end() || !keepDaysProblem(config).empty()) return 0;
  return std::stoi(it->second);
}
