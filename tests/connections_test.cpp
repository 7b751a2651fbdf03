// The service under a flood of connections that never send a request: with few descriptors to
// spend, idle connections make room for a new client before the descriptors run out.
#include "tests/harness/trov_process.h"

#include "platform/httpd/testing/raw_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace bb = trov::blackbox;
using namespace std::chrono_literals;
using platform::httpd::testing::RawClient;

TEST(Connections, SilentConnectionsTwiceTheOpenFileLimitLeaveANewClientAnswered) {
  constexpr std::uint64_t kOpenFiles = 512;
  // A liveness bound, not a speed one: the first client waits behind the whole backlog of
  // silent connections, which takes most of a second under sanitizers on a loaded machine;
  // a service that runs out of descriptors never answers at all.
  constexpr auto kAnswerBound = 10s;
  bb::TrovProcess trov(bb::Config().openFileLimit(kOpenFiles));
  ASSERT_TRUE(trov.ready());
  std::vector<std::unique_ptr<RawClient>> silent;
  for (std::uint64_t i = 0; i < 2 * kOpenFiles; ++i) {
    silent.push_back(std::make_unique<RawClient>("127.0.0.1", trov.port()));
  }
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    RawClient fresh("127.0.0.1", trov.port());
    ASSERT_TRUE(fresh.send("GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n")) << round;
    auto reply = fresh.read(kAnswerBound);
    ASSERT_TRUE(reply) << "round " << round << ": no answer within " << kAnswerBound.count() << " s";
    EXPECT_EQ(reply->status, 200) << round;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("round %d answered in %lld ms\n", round, static_cast<long long>(took.count()));
  }
  // The descriptors never ran out: the service closed idle connections instead.
  EXPECT_EQ(trov.err().find("Too many open files"), std::string::npos) << trov.err();
}

}  // namespace
