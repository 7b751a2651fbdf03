#include "kestlib/pubsub.h"

#include "platform/stack/stack.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kestlib {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Keeps a deadline representable however long the wait asked for.
Deadline deadlineAfter(std::chrono::nanoseconds wait) {
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365);
  return std::chrono::steady_clock::now() + std::clamp(wait, std::chrono::nanoseconds::zero(), kLongest);
}

}  // namespace

// A receiver is ready for one more event while its queue holds fewer than its capacity plus
// the number of its owners waiting in Receive: that is the hand-over of an unbuffered queue.
struct Receiver::State {
  std::size_t capacity = 0;
  Callback onEvent;  // set: a callback receiver
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Event> items;
  std::size_t waiting = 0;
  bool closed = false;

  bool offer(const Event& event, Deadline deadline) {
    std::unique_lock lock(mutex);
    if (onEvent) {
      // Under the lock, so that Close waits for a callback under way.
      if (closed) return false;
      onEvent(event);
      return true;
    }
    if (!changed.wait_until(lock, deadline, [&] { return closed || items.size() < capacity + waiting; })) return false;
    if (closed) return false;
    items.push_back(event);
    changed.notify_all();
    return true;
  }
};

Receiver::Receiver(std::size_t capacity) : state_(std::make_unique<State>()) { state_->capacity = capacity; }

Receiver::Receiver(Callback onEvent) : state_(std::make_unique<State>()) {
  if (!onEvent) throw platform::stack::TracedError("a callback receiver needs a callback");
  state_->onEvent = std::move(onEvent);
}

Receiver::~Receiver() = default;

std::optional<Event> Receiver::Receive(std::chrono::nanoseconds timeout) {
  auto& s = *state_;
  if (s.onEvent) return std::nullopt;
  auto deadline = deadlineAfter(timeout);
  std::unique_lock lock(s.mutex);
  ++s.waiting;
  s.changed.notify_all();
  s.changed.wait_until(lock, deadline, [&] { return !s.items.empty() || s.closed; });
  --s.waiting;
  if (s.items.empty()) return std::nullopt;
  Event event = std::move(s.items.front());
  s.items.pop_front();
  s.changed.notify_all();
  return event;
}

void Receiver::Close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->changed.notify_all();
}

struct PubSub::State {
  std::size_t capacity = 0;
  std::chrono::nanoseconds patience{};

  std::mutex queueMutex;
  std::condition_variable notEmpty;
  std::condition_variable notFull;
  std::deque<Event> queue;
  bool stopping = false;

  mutable std::shared_mutex subMutex;
  std::map<std::string, std::set<std::shared_ptr<Receiver>>, std::less<>> sub;

  std::thread dispatcher;

  void dispatchLoop() {
    for (;;) {
      Event event;
      {
        std::unique_lock lock(queueMutex);
        notEmpty.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        event = std::move(queue.front());
        queue.pop_front();
      }
      notFull.notify_one();
      dispatch(event);
    }
  }

  void deliver(const std::shared_ptr<Receiver>& receiver, const Event& event) const {
    receiver->state_->offer(event, deadlineAfter(patience));
  }

  static bool isCallback(const std::shared_ptr<Receiver>& receiver) { return bool(receiver->state_->onEvent); }

  // The read lock is held until every delivery of this event has ended, so that Unsubscribe
  // never returns while a delivery to its queue is still running.
  void dispatch(const Event& event) {
    std::shared_lock lock(subMutex);
    auto found = sub.find(event.Chan);
    if (found == sub.end() || found->second.empty()) return;
    const auto& receivers = found->second;
    if (receivers.size() == 1) {
      deliver(*receivers.begin(), event);
      return;
    }
    // Callbacks return at once and are served in line; queues that may keep a delivery
    // waiting get a thread each.
    std::vector<std::jthread> deliveries;
    for (const auto& receiver : receivers) {
      if (isCallback(receiver)) {
        deliver(receiver, event);
        continue;
      }
      try {
        deliveries.emplace_back([this, receiver, event] { deliver(receiver, event); });
      } catch (const std::system_error&) {
        deliver(receiver, event);  // no thread to spare: this receiver is served in line
      }
    }
  }
};

PubSub::PubSub(std::size_t capacity, std::chrono::nanoseconds patience) : state_(std::make_unique<State>()) {
  if (capacity == 0) throw platform::stack::TracedError("event queue capacity must be at least 1");
  state_->capacity = capacity;
  state_->patience = patience;
  state_->dispatcher = std::thread([s = state_.get()] { s->dispatchLoop(); });
}

PubSub::~PubSub() {
  {
    std::lock_guard lock(state_->queueMutex);
    state_->stopping = true;
  }
  state_->notEmpty.notify_all();
  state_->notFull.notify_all();
  state_->dispatcher.join();
}

void PubSub::Subscribe(const std::string& chan, std::shared_ptr<Receiver> queue) {
  if (!queue) throw platform::stack::TracedError("Subscribe needs a receiver queue");
  std::unique_lock lock(state_->subMutex);
  state_->sub[chan].insert(std::move(queue));
}

void PubSub::Unsubscribe(const std::string& chan, const std::shared_ptr<Receiver>& queue) {
  std::unique_lock lock(state_->subMutex);
  auto found = state_->sub.find(chan);
  if (found == state_->sub.end()) return;
  found->second.erase(queue);
  if (found->second.empty()) state_->sub.erase(found);
}

std::size_t PubSub::Receivers(const std::string& chan) const {
  std::shared_lock lock(state_->subMutex);
  auto found = state_->sub.find(chan);
  return found == state_->sub.end() ? 0 : found->second.size();
}

void PubSub::Publish(Event event) {
  auto& s = *state_;
  {
    std::unique_lock lock(s.queueMutex);
    s.notFull.wait(lock, [&] { return s.stopping || s.queue.size() < s.capacity; });
    if (s.stopping) return;
    s.queue.push_back(std::move(event));
  }
  s.notEmpty.notify_one();
}

namespace {

constexpr std::size_t kEventBusCapacity = 64;

// Never destroyed: publishers and subscribers may run until the very end of the process.
std::atomic<PubSub*> processBus{nullptr};

}  // namespace

void StartEventBus() {
  static std::once_flag once;
  std::call_once(once, [] { processBus.store(new PubSub(kEventBusCapacity), std::memory_order_release); });
}

PubSub& EventBus() {
  PubSub* bus = processBus.load(std::memory_order_acquire);
  if (bus == nullptr) throw platform::stack::TracedError("event bus used before kestlib::StartEventBus()");
  return *bus;
}

void Publish(Event event) { EventBus().Publish(std::move(event)); }

void Subscribe(const std::string& chan, std::shared_ptr<Receiver> queue) { EventBus().Subscribe(chan, std::move(queue)); }

void Unsubscribe(const std::string& chan, const std::shared_ptr<Receiver>& queue) { EventBus().Unsubscribe(chan, queue); }

}  // namespace kestlib
