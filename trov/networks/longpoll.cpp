#include "trov/networks/longpoll.h"

#include "kestlib/pubsub.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <thread>

namespace trov {
namespace {

namespace asio = boost::asio;

// The one thread of every poll's timer. Subscribing and leaving the bus run here too, in the
// order they were asked for, so that a poll that ended before it subscribed never subscribes.
class PollClock {
 public:
  PollClock() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

PollClock& pollClock() {
  // Never destroyed: polls may still end while the process exits.
  static PollClock* clock = new PollClock();
  return *clock;
}

struct Poll : std::enable_shared_from_this<Poll> {
  Poll(std::string c, std::function<void()> event, std::function<void()> timeout, std::chrono::milliseconds s)
      : chan(std::move(c)),
        onEvent(std::move(event)),
        onTimeout(std::move(timeout)),
        settle(s),
        timer(pollClock().io()) {}

  std::string chan;
  std::function<void()> onEvent;
  std::function<void()> onTimeout;
  std::chrono::milliseconds settle;  // from the event to onEvent
  std::shared_ptr<kestlib::Pending> pending;
  std::shared_ptr<kestlib::Receiver> receiver;
  asio::steady_timer timer;        // used on the clock's thread only
  bool subscribed = false;         // on the clock's thread only
  std::atomic<bool> decided{false};

  // True for the first of event, time-out, hang-up and stop.
  bool decide() { return !decided.exchange(true); }

  // On the clock's thread.
  void arm(std::chrono::milliseconds wait) {
    if (decided) return;
    kestlib::Subscribe(chan, receiver);
    subscribed = true;
    timer.expires_after(wait);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || !self->decide()) return;
      self->leave();
      self->pending->Resume(self->onTimeout);
    });
  }

  // On the clock's thread: unsubscribes, then closes the queue, so that no delivery is under
  // way once it is closed.
  void leave() {
    timer.cancel();
    if (subscribed) kestlib::Unsubscribe(chan, receiver);
    subscribed = false;
    receiver->Close();
  }

  void leaveLater() {
    asio::post(pollClock().io(), [self = shared_from_this()] { self->leave(); });
  }

  // After the event: leaves the bus and answers with `onEvent` once `settle` has passed, at
  // once when it is zero.
  void answerEvent() {
    if (settle <= std::chrono::milliseconds::zero()) {
      leaveLater();
      pending->Resume(onEvent);
      return;
    }
    asio::post(pollClock().io(), [self = shared_from_this()] {
      self->leave();
      self->timer.expires_after(self->settle);
      self->timer.async_wait([self](const boost::system::error_code& ec) {
        if (!ec) self->pending->Resume(self->onEvent);
      });
    });
  }
};

}  // namespace

void waitForEvent(kestlib::Call& call, const std::string& chan, std::chrono::milliseconds wait,
                  std::function<void()> onEvent, std::function<void()> onTimeout, std::chrono::milliseconds settle) {
  auto poll = std::make_shared<Poll>(chan, std::move(onEvent), std::move(onTimeout), settle);
  std::weak_ptr<Poll> weak = poll;
  kestlib::PendingOptions options;
  options.onStop = [weak, timeout = poll->onTimeout] {
    if (auto self = weak.lock(); self && self->decide()) self->leaveLater();
    timeout();
  };
  options.onHangUp = [weak] {
    auto self = weak.lock();
    if (self && self->decide()) self->leaveLater();
  };
  poll->pending = call.Park(std::move(options));
  // The receiver holds the poll only weakly: the poll lives through the bus's subscription, the
  // timer and the clock's queue, and goes with the last of them.
  poll->receiver = std::make_shared<kestlib::Receiver>([weak](const kestlib::Event&) {
    auto self = weak.lock();
    if (!self || !self->decide()) return;
    self->answerEvent();
  });
  asio::post(pollClock().io(), [poll, wait] { poll->arm(wait); });
}

}  // namespace trov
