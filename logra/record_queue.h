// The hand-over between the threads that log and the one thread that writes the log files:
// finished record texts queue here in the order they were pushed, and the writer takes them in
// batches. A full queue makes the pushing thread wait; nothing is ever dropped.
//
//   internal::RecordQueue queue;
//   queue.push("log", text);               // on any thread; returns at once unless full
//   auto batch = queue.take();             // on the writer thread; then queue.written(batch)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace logra::internal {

class RecordQueue {
 public:
  // One record: the base name of its file and its whole text.
  struct Record {
    std::string base;
    std::string text;
  };
  struct Batch {
    std::vector<Record> records;  // in push order
    std::uint64_t last = 0;       // the sequence number of the last record taken
  };

  // At most `capacity` bytes of text wait at once (a single larger record still passes); a
  // batch is taken `linger` after its first record arrived, or at once when the queue is full,
  // a sync waits or the queue closes.
  explicit RecordQueue(std::size_t capacity = 8 << 20, std::chrono::milliseconds linger = std::chrono::milliseconds(10));

  // Queues one record; waits while the queue is full. After close() the record is refused (false).
  bool push(std::string base, std::string text);
  // The records pushed so far, waiting for the first one; an empty batch once the queue is
  // closed and empty.
  Batch take();
  // Tells waiters of sync() that every record up to `batch.last` is written.
  void written(const Batch& batch);
  // Returns once every record pushed before the call has been written (or the writer ended).
  void sync();
  // Refuses further records; take() gives what is left, then empty batches.
  void close();
  // Tells sync() waiters that the writer has ended.
  void writerEnded();

 private:
  const std::size_t capacity_;
  const std::chrono::milliseconds linger_;
  std::mutex mutex_;
  std::condition_variable arrived_;  // the writer: a first record, a sync, fullness, close
  std::condition_variable space_;    // pushers waiting for room
  std::condition_variable done_;     // sync() waiters
  std::vector<Record> pending_;
  std::size_t pendingBytes_ = 0;
  std::uint64_t pushed_ = 0;   // sequence number of the last record pushed
  std::uint64_t written_ = 0;  // sequence number of the last record written
  int syncWaiters_ = 0;
  bool writerWaiting_ = false;
  bool closed_ = false;
  bool writerGone_ = false;
};

}  // namespace logra::internal
