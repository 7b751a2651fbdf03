// The network registry and the schedulers' feed on the real binary: a cover placed from the
// upload store and served under "/dl/", a scheduler's poll filing its token so that a deletion
// can ask it for nodes, and the deletion waking that scheduler's waiting poll.
#include "tests/fakes/scheduler.h"
#include "tests/harness/trov_process.h"

#include "kestlib/conf.h"
#include "kestlib/role.h"
#include "platform/httpc/url.h"
#include "rowkit/rowkit.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace {

namespace bb = trov::blackbox;
namespace bj = boost::json;
using namespace std::chrono_literals;

std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += (out.empty() ? "" : "&") + platform::httpc::escape(name) + "=" + platform::httpc::escape(value);
  }
  return out;
}

bj::object envelope(const platform::httpc::Response& reply) {
  try {
    return bj::parse(reply.body).as_object();
  } catch (const std::exception&) {
    ADD_FAILURE() << "not an envelope: " << reply.body;
    return {};
  }
}

TEST(NetworkRegistry, CoverDeletionAndTheWokenPoll) {
  bb::TrovProcess trov;
  ASSERT_TRUE(trov.ready());
  auto& db = bb::Database::get().pool();
  trov::fakes::FakeScheduler sched({.type = "B"});
  sched.writeRow(db);
  sched.acceptToken("feed-token");
  const std::string customer = trov.signIn(13900000011, kestlib::RoleCustomer.bits(), "客户");
  platform::httpc::Headers formType;
  formType.add("Content-Type", "application/x-www-form-urlencoded");

  // A cover from a file put into the store's root, served under /dl/.
  std::ofstream(trov.store() / "upload.jpg") << "cover bytes";
  bj::object made = envelope(trov.call(
      "POST", "/api/cfg/net", form({{"t", customer}, {"name", "B:"}, {"title", "家"}, {"prop", "image:upload.jpg"}}),
      formType));
  ASSERT_EQ(made.at("code"), 200) << bj::serialize(made);
  EXPECT_EQ(made.at("mesg"), bj::value(fmt::format("成功创建或更新网络B:100001（调度服务{}）", sched.ident())));
  auto served = trov.get("/dl/res/B:100001/cover.jpg");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "cover bytes");

  // The scheduler has not polled yet: the deletion cannot ask it for nodes.
  auto del = [&] {
    return envelope(trov.call("DELETE", "/api/cfg/net?" + form({{"t", customer}, {"name", "B:100001"}, {"ident", sched.ident()}})));
  };
  EXPECT_EQ(del().at("code"), 412);

  // Its poll from the current mark waits; the deletion wakes it with the deleted network.
  auto mark = kestlib::unixMillis(
      rowkit::FetchRows(db.Query("SELECT updated FROM net_assign WHERE name='B:100001'")).at(0).Time("updated"));
  auto poll = std::async(std::launch::async, [&] {
    return envelope(trov.call("GET", fmt::format("/api/syscfg/{}/net_assign?token=feed-token&updated={}&wait=50",
                                                 sched.ident(), mark),
                              {}, {}, 60s));
  });
  // The poll's check files the token; each deletion publishes, so one reaches the waiting poll
  // however the two interleave.
  bool deleted = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       poll.wait_for(200ms) != std::future_status::ready && std::chrono::steady_clock::now() < until;) {
    bj::object answer = del();
    if (answer.at("code") == 200) deleted = true;
  }
  ASSERT_EQ(poll.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(deleted);
  bj::object woken = poll.get();
  EXPECT_EQ(woken.at("code"), 200) << bj::serialize(woken);
  ASSERT_TRUE(woken.at("data").is_array()) << bj::serialize(woken);
  ASSERT_EQ(woken.at("data").as_array().size(), 1u);
  EXPECT_EQ(woken.at("data").as_array()[0].as_object().at("valid"), "0");
  EXPECT_EQ(trov.get("/dl/res/B:100001/cover.jpg").status, 404);
  EXPECT_EQ(trov.stop(), 0);
}

}  // namespace
