#include "logra/record_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace logra::internal {
namespace {

using namespace std::chrono_literals;

TEST(RecordQueue, AFullQueueMakesPushersWaitAndLosesNothing) {
  constexpr std::size_t kCapacity = 100;
  constexpr int kThreads = 4, kPerThread = 200;
  RecordQueue queue(kCapacity, 0ms);
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Ten bytes each: "<thread>:<index>" padded.
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        text.resize(10, '.');
        EXPECT_TRUE(queue.push("log", text));
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  int taken = 0;
  while (taken < kThreads * kPerThread) {
    std::this_thread::sleep_for(1ms);  // a slow disk: the pushers fill the queue meanwhile
    RecordQueue::Batch batch = queue.take();
    std::size_t bytes = 0;
    for (const auto& record : batch.records) {
      bytes += record.text.size();
      int thread = std::stoi(record.text.substr(0, record.text.find(':')));
      int index = std::stoi(record.text.substr(record.text.find(':') + 1));
      EXPECT_EQ(index, next[thread]) << "thread " << thread << " out of order";
      next[thread] = index + 1;
      ++taken;
    }
    // Pushers wait while the queue holds its capacity: a batch passes it by one record at most.
    EXPECT_LE(bytes, kCapacity + 10);
    queue.written(batch);
  }
  for (auto& pusher : pushers) pusher.join();
  EXPECT_EQ(taken, kThreads * kPerThread);
}

TEST(RecordQueue, SyncWaitsForTheWriterAndCloseHandsOverWhatIsLeft) {
  RecordQueue queue(1 << 20, 0ms);
  std::thread writer([&] {
    for (;;) {
      RecordQueue::Batch batch = queue.take();
      if (batch.records.empty()) break;
      queue.written(batch);
    }
    queue.writerEnded();
  });
  ASSERT_TRUE(queue.push("log", "a\n"));
  queue.sync();  // returns only once "a" was written
  ASSERT_TRUE(queue.push("log", "b\n"));
  queue.close();
  EXPECT_FALSE(queue.push("log", "after close\n"));
  writer.join();
  queue.sync();  // the writer has ended: nothing to wait for
}

}  // namespace
}  // namespace logra::internal
