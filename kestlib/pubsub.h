// The in-process event bus: publishers put an Event on one bounded queue, and a dispatcher
// hands each event to every receiver queue subscribed to its channel at that moment, giving up
// on a receiver that does not take it within one second. `EventBus` is the process-wide bus,
// created by `StartEventBus` at program start with room for 64 queued events.
//
//   auto queue = std::make_shared<kestlib::Receiver>();
//   kestlib::Subscribe("net_assign:" + ident, queue);
//   if (auto event = queue->Receive(std::chrono::seconds(wait))) ...;   // another thread:
//   kestlib::Publish({.Chan = "net_assign:" + ident, .Time = std::chrono::system_clock::now()});
//   kestlib::Unsubscribe("net_assign:" + ident, queue);
//   queue->Close();
//
// A waiter that holds no thread subscribes a callback receiver instead:
//   auto woken = std::make_shared<kestlib::Receiver>([parked](const kestlib::Event&) { parked->wake(); });
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestlib {

// One notice. Receivers act on its arrival; the publishers of this system fill only `Chan` and
// `Time`.
struct Event {
  std::string Chan;
  std::string Subj;
  std::string Net;
  boost::json::object Data;
  std::chrono::system_clock::time_point Time;
  std::int64_t ID = 0;
};

// A queue of events owned by one subscriber. With no buffer (the default) it is a direct
// hand-over: an event reaches it only while its owner waits in Receive. A callback receiver
// keeps no queue: each event is handed to its callback at once.
class Receiver {
 public:
  // Runs on the bus's dispatcher for each event while the receiver is open; it must return
  // quickly and must not call Subscribe, Unsubscribe (the dispatcher holds the bus's lock) or
  // Close of its own receiver.
  using Callback = std::function<void(const Event&)>;

  // `capacity` events may wait in the queue besides those handed to a waiting Receive.
  explicit Receiver(std::size_t capacity = 0);
  // A receiver that hands every event to `onEvent` until it is closed; its Receive gives
  // nothing at once.
  explicit Receiver(Callback onEvent);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The next event, waiting up to `timeout`; nothing when the time runs out or the queue is
  // closed and empty.
  std::optional<Event> Receive(std::chrono::nanoseconds timeout);

  // Ends the queue: waiting and later Receive calls return what is queued, then nothing, and
  // deliveries give up at once. After Close returns, a callback receiver's callback is not
  // running and never runs again.
  void Close();

 private:
  friend class PubSub;
  struct State;
  std::unique_ptr<State> state_;
};

class PubSub {
 public:
  // A bus whose queue holds `capacity` events (at least 1; raises otherwise), its dispatcher
  // running. A delivery gives up on a receiver that has not taken the event within
  // `patience`.
  explicit PubSub(std::size_t capacity, std::chrono::nanoseconds patience = std::chrono::seconds(1));
  // Stops the dispatcher once its current event is delivered; queued events are dropped.
  ~PubSub();
  PubSub(const PubSub&) = delete;
  PubSub& operator=(const PubSub&) = delete;

  // Adds `queue` to the receivers of `chan`; subscribing it twice keeps one entry. Waits while
  // an event is being delivered.
  void Subscribe(const std::string& chan, std::shared_ptr<Receiver> queue);

  // Removes `queue` from the receivers of `chan`; nothing happens when it was not there. Waits
  // while an event is being delivered, so no delivery to `queue` is in progress afterwards.
  void Unsubscribe(const std::string& chan, const std::shared_ptr<Receiver>& queue);

  // The number of receivers subscribed to `chan`.
  std::size_t Receivers(const std::string& chan) const;

  // Queues `event`, waiting while the queue is full. Events are delivered one at a time in
  // queue order; an event whose channel has no receiver is dropped.
  void Publish(Event event);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Creates the process-wide bus with a queue of 64 events and starts its dispatcher; later
// calls do nothing. The bus lives until the process ends.
void StartEventBus();

// The process-wide bus; raises a TracedError before StartEventBus.
PubSub& EventBus();

// Publish, Subscribe and Unsubscribe on EventBus.
void Publish(Event event);
void Subscribe(const std::string& chan, std::shared_ptr<Receiver> queue);
void Unsubscribe(const std::string& chan, const std::shared_ptr<Receiver>& queue);

}  // namespace kestlib
