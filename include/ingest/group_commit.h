// Group commit of readings: the readings of concurrent "/postData" requests
// are stored by one multi-row INSERT per batch, a single statement and so a
// single durable commit, instead of one commit each.
//
// Leader and followers, no thread of its own: a request that finds fewer
// than `writers` batches in flight writes at once, taking whatever readings
// are waiting at that moment with its own (a lone reading goes alone, with
// the single-row INSERT, and waits for no one); the others wait, and when a
// batch is done its leader hands the next batch to the longest waiter. A
// batch is thus formed only from what is already waiting, no timer holds a
// reading back, and every caller returns only after its own batch has been
// committed or settled. A batch's rows go out in the order of their node
// names, so that two batches that update the same aggregate rows take them
// in one order and never deadlock. A reading that waits kLeaseWait without
// being taken into a batch (the batches ahead are stuck on a database that
// does not answer) is answered "reading not stored: database unavailable",
// having sent nothing.
//
// A batch that the database refuses for a reading's content (strict mode's
// refusals) or for a repeated key is stored again one reading at a time, so
// that every reading gets its own outcome with the database's own reason. A
// batch whose link drops after it went out is settled reading by reading
// under each reading's id, as the single-row path settles one reading.
//
// Thread safety: store() and stats() may be called from any thread at once.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ingest/reading_listener.h"
#include "json.h"
#include "store/statements.h"

#ifndef KIV_BATCH_WRITERS
#define KIV_BATCH_WRITERS 8
#endif

// Batches in flight at once (the build can set another number, for
// measurements; see docs/INGEST.md).
inline constexpr std::size_t kBatchWriters = KIV_BATCH_WRITERS;
// Readings in one batch at most.
inline constexpr std::size_t kMaxBatch = 64;

// The highest readingId a node may send.
inline constexpr long long kMaxNodeReadingId = 999999999999999999LL;

// One reading as the INSERT binds it.
struct Reading {
  // receiveTime, Nodename, airPressure, lumen, humidity as posted.
  std::string texts[5];
  // receiveTime as a number, when its text is 1 to 18 decimal digits.
  long long receiveTime = 0;
  bool numericTime = false;
  // The row's key: random (the group commit gives it the next of its
  // sequence when it writes), or derived from the node's readingId.
  long long id = 0;
  bool nodeId = false;
};

// Fills `reading` from the record's entries receiveTime, Nodename,
// airPressure, lumen, humidity (absent ones as empty text) and readingId.
// Returns false with a refusal in `refusal` when readingId is there but not a
// decimal number from 1 to kMaxNodeReadingId; without it the reading gets a
// random 62-bit id.
bool readingOf(const Record& record, Reading& reading, StoreOutcome& refusal);

// Returns the row key of the reading `readingId` of node `nodename`: the same
// pair always gives the same key, different pairs practically never do, so a
// retried reading is refused by the unique key instead of stored twice.
long long nodeReadingKey(const std::string& nodename, long long readingId);

class GroupCommit {
 public:
  // `writers` and `maxBatch` are at least 1.
  explicit GroupCommit(SQLconnectPool& pool, std::size_t writers = kBatchWriters,
                       std::size_t maxBatch = kMaxBatch);
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Stores one reading (see SQLWrite in include/yoursql.h for the outcomes)
  // and returns when its batch is committed or settled.
  StoreOutcome store(const Record& record);

  struct Stats {
    std::uint64_t batches = 0;
    std::uint64_t readings = 0;
    // bySize[n]: batches of n readings.
    std::vector<std::uint64_t> bySize;
  };
  // Returns the counts since the start.
  Stats stats();
  std::size_t writers() const { return writers_; }
  // Hands every reading stored from now on to `listener` (null: to no one),
  // after its batch's commit. Set before serving; the listener must outlive
  // the group commit or be unset first.
  void setListener(ReadingListener* listener) { listener_.store(listener); }

 private:
  // Shared by the waiting request and the batch that takes it, so that the
  // batch can wake it after letting go of the queue's lock.
  struct Waiter {
    Reading* reading = nullptr;
    StoreOutcome outcome;
    bool done = false;
    bool lead = false;
    std::condition_variable wake;
  };
  using WaiterPtr = std::shared_ptr<Waiter>;
  using Batch = std::vector<WaiterPtr>;
  void writeBatch(const Batch& batch);
  // Takes the batch's counts and marks its readings done; called holding
  // the queue's lock.
  void settle(const Batch& batch);
  // Moves the oldest waiting readings into `batch`, up to maxBatch_ in all.
  void takeWaiting(Batch& batch);

  SQLconnectPool& pool_;
  const std::size_t writers_;
  const std::size_t maxBatch_;
  // The next id of a reading without the node's own id (ids are 62-bit
  // numbers other than 0).
  static constexpr std::uint64_t kIdSpan = (1ULL << 62) - 1;
  std::atomic<std::uint64_t> nextId_;
  std::mutex mutex_;
  std::deque<WaiterPtr> waiting_;
  // Batches being written, plus waiters chosen to lead one that have not
  // woken yet.
  std::size_t leaders_ = 0;
  Stats stats_;
  std::atomic<ReadingListener*> listener_{nullptr};
};

// Answers GET "/GetCommitStats" (a row of the route table): the group commit's counts as plain
// text, a line "writers N" (batches in flight at most), a line "batches N", a line "readings N",
// then one line "size N count" for every batch size formed.
void answerCommitStats(GroupCommit& commits, const httplib::Request& req, httplib::Response& res);
