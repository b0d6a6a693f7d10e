#include "store/registration_limits.h"

#include <algorithm>
#include <cmath>

RegistrationRate::RegistrationRate(int perMinute)
    : capacity_(std::max(1, perMinute)), perMs_(std::max(1, perMinute) / 60000.0) {}

void RegistrationRate::refill(Bucket& b, std::int64_t nowMs) const {
  if (nowMs > b.at) b.tokens = std::min(capacity_, b.tokens + (nowMs - b.at) * perMs_);
  b.at = std::max(b.at, nowMs);
}

std::int64_t RegistrationRate::admit(const std::string& address, std::int64_t nowMs) {
  const std::lock_guard<std::mutex> hold(mutex_);
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxAddresses) {
      for (auto b = buckets_.begin(); b != buckets_.end();) {
        refill(b->second, nowMs);
        b = b->second.tokens >= capacity_ ? buckets_.erase(b) : std::next(b);
      }
      if (buckets_.size() >= kMaxAddresses) return static_cast<std::int64_t>(1 / perMs_);
    }
    it = buckets_.emplace(address, Bucket{capacity_, nowMs}).first;
  }
  Bucket& b = it->second;
  refill(b, nowMs);
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return 0;
  }
  return static_cast<std::int64_t>(std::ceil((1 - b.tokens) / perMs_));
}
