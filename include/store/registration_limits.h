// Limits on registrations ("/BindName"): a rate per client address and a
// cap on the nodes registered. The bind key is public ("/GetBindKey"), so
// without them one client could register names without end, and the
// dashboard and the status report grow with every name.
//
// The rate is a bucket per address: `perMinute` registrations at once, and
// one more every 60 / `perMinute` seconds after that. At most kMaxAddresses
// addresses are remembered; when more come, those whose bucket is full again
// (nothing to remember) are forgotten first, and if none is, the address is
// refused as if its bucket were empty (a flood from that many addresses).
//
// Thread safety: admit() may be called from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class RegistrationRate {
 public:
  static constexpr std::size_t kMaxAddresses = 4096;

  // `perMinute` is at least 1.
  explicit RegistrationRate(int perMinute);

  // Takes one registration for `address` at the monotonic time `nowMs`.
  // Returns 0 when it may go ahead, else how many milliseconds until it may.
  std::int64_t admit(const std::string& address, std::int64_t nowMs);

 private:
  // A registration is kUnit units; a bucket gains perMinute units a
  // millisecond, exact in integers.
  static constexpr std::int64_t kUnit = 60000;
  struct Bucket {
    std::int64_t units = 0;
    std::int64_t at = 0;
  };
  // Refills `b` up to `nowMs`.
  void refill(Bucket& b, std::int64_t nowMs) const;

  const std::int64_t perMinute_;
  const std::int64_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};
