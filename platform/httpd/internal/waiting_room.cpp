/*
 * Runs one thread for the I/O context and a set of workers that share a job queue, and holds weak
 * references to waiters so that a stop can answer them. One mutex guards the queue, the waiters
 * and both flags; jobs and stop() run outside it, so they may call back into the room.
 */
#include "platform/httpd/internal/waiting_room.h"

namespace platform::httpd::internal {

// Without the work guard, run() would return as soon as the context had nothing to do.
WaitingRoom::WaitingRoom(std::size_t workers) : keepRunning_(boost::asio::make_work_guard(io_)) {
  ioThread_ = std::thread([this] { io_.run(); });
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

WaitingRoom::~WaitingRoom() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  jobsReady_.notify_all();
  for (auto& worker : workers_) worker.join();
  keepRunning_.reset();
  io_.stop();
  ioThread_.join();
}

void WaitingRoom::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  jobsReady_.notify_one();
}

void WaitingRoom::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      jobsReady_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
      // Quitting alone does not end a worker; it leaves only once the queue is empty.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void WaitingRoom::enter(const std::shared_ptr<Waiter>& waiter) {
  bool stopNow = false;
  {
    std::lock_guard lock(mutex_);
    // Tested under the lock that stopAll() sets it under, so a waiter is either filed in time for
    // that call or stopped here.
    stopNow = stopping_;
    if (!stopNow) waiters_[waiter.get()] = waiter;
  }
  if (stopNow) waiter->stop();
}

void WaitingRoom::leave(const Waiter* waiter) {
  std::lock_guard lock(mutex_);
  waiters_.erase(waiter);
}

void WaitingRoom::stopAll() {
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [key, weak] : waiters_) {
      if (auto waiter = weak.lock()) waiting.push_back(std::move(waiter));
    }
    waiters_.clear();
  }
  for (auto& waiter : waiting) waiter->stop();
}

bool WaitingRoom::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

}  // namespace platform::httpd::internal
