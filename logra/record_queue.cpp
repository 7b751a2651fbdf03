#include "logra/record_queue.h"

#include <utility>

namespace logra::internal {

RecordQueue::RecordQueue(std::size_t capacity, std::chrono::milliseconds linger) : capacity_(capacity), linger_(linger) {}

bool RecordQueue::push(std::string base, std::string text) {
  std::unique_lock lock(mutex_);
  while (pendingBytes_ >= capacity_ && !closed_ && !writerGone_) {
    arrived_.notify_one();  // full: the writer takes the batch without lingering
    space_.wait(lock);
  }
  if (closed_ || writerGone_) return false;
  pendingBytes_ += text.size();
  pending_.push_back(Record{std::move(base), std::move(text)});
  ++pushed_;
  // Only the first record of a batch wakes the writer; the rest arrive while it lingers.
  if (writerWaiting_ && pending_.size() == 1) arrived_.notify_one();
  return true;
}

RecordQueue::Batch RecordQueue::take() {
  std::unique_lock lock(mutex_);
  writerWaiting_ = true;
  arrived_.wait(lock, [&] { return !pending_.empty() || closed_; });
  writerWaiting_ = false;
  // Lingering gathers the records of many requests into one batch, and so into few writes.
  arrived_.wait_for(lock, linger_, [&] { return closed_ || syncWaiters_ > 0 || pendingBytes_ >= capacity_; });
  Batch batch;
  batch.records.swap(pending_);
  batch.last = pushed_;
  pendingBytes_ = 0;
  space_.notify_all();
  return batch;
}

void RecordQueue::written(const Batch& batch) {
  std::lock_guard lock(mutex_);
  written_ = batch.last;
  if (syncWaiters_ > 0) done_.notify_all();
}

void RecordQueue::sync() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = pushed_;
  if (written_ >= target || writerGone_) return;
  ++syncWaiters_;
  arrived_.notify_one();
  done_.wait(lock, [&] { return written_ >= target || writerGone_; });
  --syncWaiters_;
}

void RecordQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  arrived_.notify_all();
  space_.notify_all();
}

void RecordQueue::writerEnded() {
  std::lock_guard lock(mutex_);
  writerGone_ = true;
  done_.notify_all();
  space_.notify_all();
}

}  // namespace logra::internal
