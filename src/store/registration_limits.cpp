/*
 * Limits registrations per address with token buckets: admit refills the address's bucket for the
 * time passed, then either takes kUnit from it and returns 0, or returns the milliseconds until
 * enough has accrued. One mutex guards the whole map.
 */
#include "store/registration_limits.h"

#include <algorithm>
#include <iterator>

RegistrationRate::RegistrationRate(int perMinute)
    : perMinute_(std::max(1, perMinute)), capacity_(perMinute_ * kUnit) {}

void RegistrationRate::refill(Bucket& b, std::int64_t nowMs) const {
  if (nowMs > b.at) b.units = std::min(capacity_, b.units + (nowMs - b.at) * perMinute_);
  b.at = std::max(b.at, nowMs);
}

std::int64_t RegistrationRate::admit(const std::string& address, std::int64_t nowMs) {
  const std::lock_guard<std::mutex> hold(mutex_);
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxAddresses) {
      // A full bucket holds nothing a new one would not, so only full ones are dropped.
      for (auto b = buckets_.begin(); b != buckets_.end();) {
        refill(b->second, nowMs);
        b = b->second.units >= capacity_ ? buckets_.erase(b) : std::next(b);
      }
      if (buckets_.size() >= kMaxAddresses) return kUnit / perMinute_;
    }
    it = buckets_.emplace(address, Bucket{capacity_, nowMs}).first;
  }
  Bucket& b = it->second;
  refill(b, nowMs);
  if (b.units >= kUnit) {
    b.units -= kUnit;
    return 0;
  }
  return (kUnit - b.units + perMinute_ - 1) / perMinute_;
}
