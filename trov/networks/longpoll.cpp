#include "trov/networks/longpoll.h"

#include "kestlib/pubsub.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>

namespace trov {
namespace {

namespace asio = boost::asio;

// The one thread of every poll's timers. Subscribing and leaving the bus run here too, in the
// order they were asked for, so that a poll that ended before it subscribed never subscribes;
// so does every change of a poll's state but its outcome.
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

// The threads of the parked polls' reads, as many as the server has workers for their replies:
// a read may wait for the database, which the clock's thread never does.
asio::thread_pool& pollReaders() {
  static auto* readers = new asio::thread_pool(4);  // never destroyed, as the clock
  return *readers;
}

struct Poll : std::enable_shared_from_this<Poll> {
  explicit Poll(ParkedPoll p)
      : spec(std::move(p)), deadline(pollClock().io()), pause(pollClock().io()), heldBack(spec.heldBack) {}

  const ParkedPoll spec;
  std::shared_ptr<kestlib::Pending> pending;
  std::shared_ptr<kestlib::Receiver> receiver;
  std::atomic<bool> decided{false};

  // On the clock's thread only.
  asio::steady_timer deadline;
  asio::steady_timer pause;      // until the next read
  std::uint64_t pauses = 0;      // which wait of `pause` is the current one
  bool subscribed = false;
  bool onBus = true;             // the receiver is open
  bool reading = false;          // a read runs on a reader thread
  bool woken = false;            // an event has come
  bool heldBack;                 // the last read held rows back
  std::chrono::milliseconds heldPause = kFirstHeldRead;

  // True for the first of answer, time-out, hang-up and stop.
  bool decide() { return !decided.exchange(true); }

  void arm() {
    if (decided) return;
    kestlib::Subscribe(spec.chan, receiver);
    subscribed = true;
    deadline.expires_after(spec.wait);
    deadline.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || !self->decide()) return;
      self->leave();
      self->pending->Resume(self->spec.onTimeout);
    });
    if (heldBack) readAfterHeldPause();
  }

  // Unsubscribes, then closes the queue, so that no delivery is under way once it is closed.
  void leaveBus() {
    if (!onBus) return;
    onBus = false;
    if (subscribed) kestlib::Unsubscribe(spec.chan, receiver);
    subscribed = false;
    receiver->Close();
  }

  void leave() {
    deadline.cancel();
    pause.cancel();
    ++pauses;
    leaveBus();
  }

  void leaveLater() {
    asio::post(pollClock().io(), [self = shared_from_this()] { self->leave(); });
  }

  // The next read after `delay`, in place of one that was waiting.
  void readAfter(std::chrono::milliseconds delay) {
    const std::uint64_t mine = ++pauses;
    pause.expires_after(delay);
    pause.async_wait([self = shared_from_this(), mine](const boost::system::error_code& ec) {
      // A wait replaced after its time had come still runs: only the current one reads.
      if (ec || mine != self->pauses || self->decided) return;
      self->read();
    });
  }

  void readAfterHeldPause() {
    readAfter(heldPause);
    heldPause = std::min(heldPause * 2, kLongestHeldRead);
  }

  void event() {
    if (decided || woken) return;
    woken = true;
    leaveBus();
    if (!reading) readAfter(spec.settle);  // else once the read under way has ended
  }

  void read() {
    reading = true;
    asio::post(pollReaders(), [self = shared_from_this(), after = woken] {
      PollRead found;
      try {
        found = self->spec.read(after);
      } catch (...) {
        found.answer = [raised = std::current_exception()] { std::rethrow_exception(raised); };
      }
      asio::post(pollClock().io(), [self, found = std::move(found), after] { self->readEnded(found, after); });
    });
  }

  void readEnded(const PollRead& found, bool wokenBefore) {
    reading = false;
    if (decided) return;
    if (found.answer) {
      if (!decide()) return;
      leave();
      pending->Resume(found.answer);
      return;
    }
    heldBack = found.heldBack;
    if (woken && !wokenBefore) {
      readAfter(spec.settle);  // the event came while this read ran
    } else if (heldBack) {
      readAfterHeldPause();
    }
    // Otherwise nothing is held back: the poll waits for an event or its time-out.
  }
};

}  // namespace

void parkPoll(kestlib::Call& call, ParkedPoll spec) {
  auto poll = std::make_shared<Poll>(std::move(spec));
  std::weak_ptr<Poll> weak = poll;
  kestlib::PendingOptions options;
  options.onStop = [weak, timeout = poll->spec.onTimeout] {
    if (auto self = weak.lock(); self && self->decide()) self->leaveLater();
    timeout();
  };
  options.onHangUp = [weak] {
    auto self = weak.lock();
    if (self && self->decide()) self->leaveLater();
  };
  poll->pending = call.Park(std::move(options));
  // The receiver holds the poll only weakly: the poll lives through the bus's subscription, the
  // timers, the reads and the clock's queue, and goes with the last of them.
  poll->receiver = std::make_shared<kestlib::Receiver>([weak](const kestlib::Event&) {
    auto self = weak.lock();
    if (!self || self->decided) return;
    asio::post(pollClock().io(), [self] { self->event(); });
  });
  asio::post(pollClock().io(), [poll] { poll->arm(); });
}

}  // namespace trov
