// What the ingest layer tells about readings it has stored: a listener that
// the program wires at start (the alerts, say) is handed every committed
// reading of "/postData" and "/postBatch", once its commit has succeeded.
// The ingest layer knows only this interface, never who listens.
//
// Thread safety: readingsStored() is called from many request threads at
// once, after the commit and before the reply; it must be quick and must not
// block on the database (hand the work to a thread of your own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One stored reading, as the request sent it (the quantities as text).
struct StoredReading {
  const std::string* Nodename = nullptr;
  std::int64_t receiveTime = 0;
  // airPressure, lumen, humidity.
  const std::string* quantities[3] = {nullptr, nullptr, nullptr};
};

class ReadingListener {
 public:
  virtual ~ReadingListener() = default;
  // Takes `count` stored readings; the pointers live only during the call.
  virtual void readingsStored(const StoredReading* readings, std::size_t count) noexcept = 0;
};
