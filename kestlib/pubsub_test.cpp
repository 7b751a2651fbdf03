/*
 * Drives the bus from several threads and checks who receives an event, in what order, and who is
 * held up meanwhile. An unbuffered receiver that nobody reads pins the dispatcher, which lets a
 * test look at the bus in the middle of a delivery; receiving from that queue or closing it lets
 * the dispatcher go on. Waits expected to succeed have a 20 second limit, well below the 120
 * seconds of patience given to most buses, so a stuck delivery shows up as a failed assertion.
 */
#include "kestlib/pubsub.h"

#include "platform/stack/stack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace kestlib {
namespace {

using namespace std::chrono_literals;

// Bounded waits: generous, since nothing here is a measure of speed.
constexpr auto kLongWait = 20s;
// A bus that waits this long for a receiver never gives up within a test, so that the test
// decides when a held-up delivery ends.
constexpr auto kEndlessPatience = 120s;

// Leaves Subj, Net and Data empty; `id` is what tells one event from another in the tests that
// count or order them.
Event eventOn(const std::string& chan, std::int64_t id = 0) {
  return Event{.Chan = chan, .Time = std::chrono::system_clock::now(), .ID = id};
}

// Returns once the dispatcher has finished every event published before.
void flush(PubSub& bus) {
  // Room for one event lets the dispatcher hand over the marker even before this thread has
  // reached Receive.
  auto marker = std::make_shared<Receiver>(1);
  bus.Subscribe("flush", marker);
  // Events are delivered one at a time in queue order, so the marker can arrive only after
  // everything queued ahead of it is done.
  bus.Publish(eventOn("flush"));
  ASSERT_TRUE(marker->Receive(kLongWait)) << "the dispatcher did not get through";
  bus.Unsubscribe("flush", marker);
}

// Receives in a thread of its own, as a waiting request does.
std::future<std::optional<Event>> receiveLater(const std::shared_ptr<Receiver>& queue, std::chrono::nanoseconds wait = kLongWait) {
  // launch::async starts the thread at once; a deferred task would never become ready under
  // wait_for. The lambda copies the shared pointer, so the queue outlives the wait, and destroying
  // the returned future blocks until Receive has returned.
  return std::async(std::launch::async, [queue, wait] { return queue->Receive(wait); });
}

TEST(PubSub, EventsWithoutReceiversAreDropped) {
  PubSub bus(64);
  bus.Publish(eventOn("nobody"));
  // Receivers are looked up at delivery, not at publishing. Without this flush the event could
  // still be queued when `late` subscribes, and would then rightly reach it.
  flush(bus);
  auto late = std::make_shared<Receiver>(4);
  bus.Subscribe("nobody", late);
  flush(bus);
  EXPECT_FALSE(late->Receive(0s));
}

TEST(PubSub, EveryWaitingReceiverGetsItsOwnCopy) {
  PubSub bus(64, kEndlessPatience);
  auto first = std::make_shared<Receiver>();
  auto second = std::make_shared<Receiver>();
  bus.Subscribe("net_assign:abc", first);
  bus.Subscribe("net_assign:abc", second);
  auto a = receiveLater(first);
  auto b = receiveLater(second);
  auto sent = Event{.Chan = "net_assign:abc", .Subj = "s", .Net = "n", .Data = {{"k", 1}},
                    .Time = std::chrono::system_clock::now(), .ID = 9};
  // Neither thread need be inside Receive yet; the patience of the bus covers the time until they
  // get there.
  bus.Publish(sent);
  for (auto* f : {&a, &b}) {
    ASSERT_EQ(f->wait_for(kLongWait), std::future_status::ready);
    auto got = f->get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Chan, sent.Chan);
    EXPECT_EQ(got->Subj, "s");
    EXPECT_EQ(got->Net, "n");
    EXPECT_EQ(got->Data, sent.Data);
    EXPECT_EQ(got->Time, sent.Time);
    EXPECT_EQ(got->ID, 9);
  }
}

TEST(PubSub, EachReceiverSeesItsChannelInPublishingOrder) {
  PubSub bus(64, kEndlessPatience);
  constexpr int kEvents = 100;
  // Has room for all 100 events and so never holds the dispatcher, while `direct` needs a
  // hand-over for each one. Both ways of delivery must keep the order.
  auto buffered = std::make_shared<Receiver>(kEvents);
  auto direct = std::make_shared<Receiver>();
  bus.Subscribe("ordered", buffered);
  bus.Subscribe("ordered", direct);
  auto collector = std::async(std::launch::async, [&] {
    std::vector<std::int64_t> ids;
    while (ids.size() < kEvents) {
      auto event = direct->Receive(kLongWait);
      // A lost event ends the loop with a short list, which then fails the comparison instead of
      // hanging the test.
      if (!event) break;
      ids.push_back(event->ID);
    }
    return ids;
  });
  // 200 events pass through a queue of 64, so Publish may have to wait here; the collector must
  // already be running to keep the dispatcher moving. The events with ID -1 go to a channel
  // without receivers and must appear in neither list.
  for (int i = 0; i < kEvents; ++i) {
    bus.Publish(eventOn("ordered", i));
    bus.Publish(eventOn("elsewhere", -1));
  }
  std::vector<std::int64_t> expected;
  for (int i = 0; i < kEvents; ++i) expected.push_back(i);
  ASSERT_EQ(collector.wait_for(kLongWait), std::future_status::ready);
  EXPECT_EQ(collector.get(), expected);
  // The collector may hold the last event before the buffered copy of it is in place, so the
  // buffer is read only after a flush.
  flush(bus);
  std::vector<std::int64_t> buffer;
  while (auto event = buffered->Receive(0s)) buffer.push_back(event->ID);
  EXPECT_EQ(buffer, expected);
}

TEST(PubSub, ASlowReceiverDoesNotHoldUpTheOthers) {
  PubSub bus(64, kEndlessPatience);
  auto slow = std::make_shared<Receiver>();
  auto quick = std::make_shared<Receiver>();
  bus.Subscribe("c", slow);
  bus.Subscribe("c", quick);
  auto got = receiveLater(quick);
  bus.Publish(eventOn("c", 1));
  // A bus that served `slow` first and waited for it would need 120 seconds to reach `quick`, far
  // beyond this limit.
  ASSERT_EQ(got.wait_for(kLongWait), std::future_status::ready);
  EXPECT_TRUE(got.get());
  // The quick receiver has its copy while the delivery to the slow one is still open.
  auto late = slow->Receive(kLongWait);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->ID, 1);
}

TEST(PubSub, AReceiverNotWaitingForASecondMissesTheEvent) {
  PubSub bus(64);
  auto absent = std::make_shared<Receiver>();
  auto after = std::make_shared<Receiver>(1);
  bus.Subscribe("c", absent);
  bus.Subscribe("d", after);
  auto start = std::chrono::steady_clock::now();
  bus.Publish(eventOn("c", 1));
  // Queued behind the event for `absent`, so the moment it arrives shows how long the dispatcher
  // stayed with that delivery.
  bus.Publish(eventOn("d", 2));
  ASSERT_TRUE(after->Receive(kLongWait)) << "the dispatcher never gave up";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 950ms) << "the next event went before the second was up";
  EXPECT_FALSE(absent->Receive(0s)) << "a missed event must not be kept";

  // Still subscribed: the next event reaches it while it waits.
  auto next = receiveLater(absent);
  bus.Publish(eventOn("c", 3));
  ASSERT_EQ(next.wait_for(kLongWait), std::future_status::ready);
  auto event = next.get();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->ID, 3);
}

TEST(PubSub, PublishersWaitWhileTheQueueIsFull) {
  PubSub bus(64, kEndlessPatience);
  auto held = std::make_shared<Receiver>();
  auto started = std::make_shared<Receiver>(1);
  bus.Subscribe("hold", held);
  bus.Subscribe("hold", started);
  bus.Publish(eventOn("hold"));
  ASSERT_TRUE(started->Receive(kLongWait));  // the dispatcher is now held by `held`

  // `started` has its copy, so the "hold" event has left the queue and all 64 places are free.
  auto sixtyFour = std::async(std::launch::async, [&] {
    for (int i = 0; i < 64; ++i) bus.Publish(eventOn("queued", i));
  });
  ASSERT_EQ(sixtyFour.wait_for(kLongWait), std::future_status::ready) << "64 events must fit in the queue";
  auto sixtyFifth = std::async(std::launch::async, [&] { bus.Publish(eventOn("queued", 64)); });
  // The short wait has to run out for the test to pass, so it adds 200 ms to every good run.
  EXPECT_EQ(sixtyFifth.wait_for(200ms), std::future_status::timeout) << "the 65th event did not wait";

  ASSERT_TRUE(held->Receive(kLongWait));  // releases the dispatcher
  EXPECT_EQ(sixtyFifth.wait_for(kLongWait), std::future_status::ready);
}

TEST(PubSub, UnsubscribedQueuesGetNothing) {
  PubSub bus(64, kEndlessPatience);
  auto gone = std::make_shared<Receiver>();
  bus.Subscribe("c", gone);
  bus.Unsubscribe("c", gone);
  auto waiting = receiveLater(gone);
  bus.Publish(eventOn("c"));
  flush(bus);
  // The flush has shown that the event was dealt with, so closing now proves that it went nowhere;
  // without Close the waiter would sit out its 20 seconds.
  gone->Close();
  ASSERT_EQ(waiting.wait_for(kLongWait), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

TEST(PubSub, SubscribingTwiceKeepsOneEntry) {
  PubSub bus(64, kEndlessPatience);
  // Room for four, so that a second copy would be kept and seen rather than lost for want of a
  // waiting reader.
  auto twice = std::make_shared<Receiver>(4);
  bus.Subscribe("c", twice);
  bus.Subscribe("c", twice);
  bus.Publish(eventOn("c", 1));
  flush(bus);
  EXPECT_TRUE(twice->Receive(0s));
  EXPECT_FALSE(twice->Receive(0s)) << "delivered twice";

  bus.Unsubscribe("c", twice);
  bus.Publish(eventOn("c", 2));
  flush(bus);
  EXPECT_FALSE(twice->Receive(0s)) << "one Unsubscribe must remove the one entry";
}

TEST(PubSub, UnsubscribingWhatWasNeverSubscribedChangesNothing) {
  PubSub bus(64, kEndlessPatience);
  auto member = std::make_shared<Receiver>(4);
  auto stranger = std::make_shared<Receiver>(4);
  bus.Subscribe("c", member);
  // Three misses: a stranger on a known channel, a member of another channel on an unknown one,
  // and a stranger on an unknown one.
  bus.Unsubscribe("c", stranger);
  bus.Unsubscribe("unknown", member);
  bus.Unsubscribe("unknown", stranger);
  bus.Publish(eventOn("c"));
  flush(bus);
  EXPECT_TRUE(member->Receive(0s));
  EXPECT_FALSE(stranger->Receive(0s));
}

TEST(PubSub, UnsubscribeWaitsForADeliveryInProgress) {
  PubSub bus(64, kEndlessPatience);
  auto held = std::make_shared<Receiver>();
  auto started = std::make_shared<Receiver>(1);
  bus.Subscribe("hold", held);
  bus.Subscribe("hold", started);
  bus.Publish(eventOn("hold"));
  ASSERT_TRUE(started->Receive(kLongWait));
  // Runs in its own thread because it blocks until `held` takes the event, which this thread does
  // further down.
  auto leaving = std::async(std::launch::async, [&] { bus.Unsubscribe("hold", held); });
  EXPECT_EQ(leaving.wait_for(200ms), std::future_status::timeout) << "Unsubscribe ran during a delivery";
  ASSERT_TRUE(held->Receive(kLongWait));
  EXPECT_EQ(leaving.wait_for(kLongWait), std::future_status::ready);
}

TEST(Receiver, CloseEndsAWaitAndDeliveriesToIt) {
  PubSub bus(64, kEndlessPatience);
  auto closed = std::make_shared<Receiver>();
  auto waiting = receiveLater(closed);
  // May run before the other thread has entered Receive; the outcome is the same, since a closed
  // and empty queue gives nothing at once.
  closed->Close();
  ASSERT_EQ(waiting.wait_for(kLongWait), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  // A delivery to a closed queue gives up at once instead of holding the bus.
  bus.Subscribe("c", closed);
  bus.Publish(eventOn("c"));
  // Would hit its 20 second limit if the delivery to the closed queue used up the 120 seconds of
  // patience.
  flush(bus);
}

TEST(Receiver, TimesOutWithoutAnEvent) {
  Receiver queue;
  EXPECT_FALSE(queue.Receive(10ms));
  // A negative timeout counts as already run out.
  EXPECT_FALSE(queue.Receive(-1s));
}

TEST(Receiver, CallbacksGetEveryEventInLineUntilClosed) {
  PubSub bus(64, kEndlessPatience);
  // The callback runs on the bus's side while the test reads `seen` from its own thread.
  std::mutex mutex;
  std::vector<std::int64_t> seen;
  auto callback = std::make_shared<Receiver>([&](const Event& e) {
    std::lock_guard lock(mutex);
    seen.push_back(e.ID);
  });
  // A queue nobody waits on shares the channel: it holds up only its own delivery thread.
  auto idle = std::make_shared<Receiver>();
  bus.Subscribe("net_assign:x", callback);
  bus.Subscribe("net_assign:x", idle);
  EXPECT_EQ(bus.Receivers("net_assign:x"), 2u);
  for (std::int64_t id = 1; id <= 3; ++id) bus.Publish(eventOn("net_assign:x", id));
  // While `idle` is open the delivery of event 1 cannot finish, and 2 and 3 stay queued behind it.
  // Closing it makes its deliveries give up at once, so the flush gets through.
  idle->Close();
  flush(bus);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
  }
  EXPECT_FALSE(callback->Receive(0s));
  callback->Close();
  bus.Publish(eventOn("net_assign:x", 4));
  flush(bus);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.size(), 3u) << "a closed callback receiver was called";
}

TEST(Receiver, CloseWaitsForACallbackUnderWay) {
  PubSub bus(64);
  std::promise<void> entered;
  std::promise<void> release;
  auto callback = std::make_shared<Receiver>([&](const Event&) {
    // A promise can be set only once, so this test must publish exactly one event to the callback.
    entered.set_value();
    release.get_future().wait();
  });
  bus.Subscribe("c", callback);
  bus.Publish(eventOn("c"));
  entered.get_future().wait();
  auto closing = std::async(std::launch::async, [&] { callback->Close(); });
  EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout) << "Close returned during the callback";
  release.set_value();
  EXPECT_EQ(closing.wait_for(kLongWait), std::future_status::ready);
}

TEST(PubSub, UnsubscribingTheLastReceiverForgetsTheChannel) {
  PubSub bus(64);
  auto a = std::make_shared<Receiver>([](const Event&) {});
  auto b = std::make_shared<Receiver>();
  bus.Subscribe("c", a);
  bus.Subscribe("c", b);
  bus.Unsubscribe("c", a);
  EXPECT_EQ(bus.Receivers("c"), 1u);
  bus.Unsubscribe("c", b);
  EXPECT_EQ(bus.Receivers("c"), 0u);
  // Naming the Callback type selects the callback constructor, which refuses an empty function.
  EXPECT_THROW(Receiver(Receiver::Callback{}), platform::stack::TracedError);
}

TEST(PubSub, RefusesAQueueWithoutRoom) { EXPECT_THROW(PubSub(0), platform::stack::TracedError); }

TEST(EventBusDeathTest, RefusesUseBeforeStart) {
  // In this style the child starts the test program afresh instead of continuing from a fork, so
  // no bus or thread of an earlier test is carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process runs this test alone, so nothing has started the bus there.
  EXPECT_EXIT(
      {
        try {
          Publish(eventOn("c"));
        } catch (const platform::stack::TracedError& e) {
          // EXPECT_EXIT matches its pattern against the child's stderr; status 3 means the error
          // was caught, 0 that Publish returned normally.
          std::cerr << e.what();
          std::exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "event bus used before kestlib::StartEventBus\\(\\)");
}

TEST(EventBus, IsOneProcessWideBus) {
  StartEventBus();
  StartEventBus();
  EXPECT_EQ(&EventBus(), &EventBus());
  auto queue = std::make_shared<Receiver>(1);
  Subscribe("net_auth:x", queue);
  Publish(eventOn("net_auth:x", 5));
  auto event = queue->Receive(kLongWait);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->ID, 5);
  // The bus outlives this test, so the queue must be taken off it here.
  Unsubscribe("net_auth:x", queue);
  queue->Close();
}

}  // namespace
}  // namespace kestlib
