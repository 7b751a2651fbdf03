// "/api/report" on a loopback server: reported counts merged into the stored properties of the
// reporting scheduler's live network, the refusals, and overlapping reports.
#include "trov/networks/networks_test_support.h"
#include "trov/networks/sched_tokens.h"

#include <fmt/format.h>

#include <thread>

namespace trov_test {
namespace {

using trov::fakes::FakeScheduler;

// Fixture with one scheduler that has a row in the database and accepts the token "tok". The
// helpers default to that scheduler and token, so a test names only what it varies.
class Report : public NetworkApis {
 protected:
  void SetUp() override {
    NetworkApis::SetUp();
    sched_ = std::make_unique<FakeScheduler>();
    sched_->writeRow(*trov::db);
    sched_->acceptToken("tok");
  }
  Envelope report(const std::string& net, const std::string& val, const std::string& key = "net_stat",
                  const std::string& token = "tok") const {
    return call("POST", "/api/report/" + sched_->ident(),
                form({{"token", token}, {"net", net}, {"key", key}, {"val", val}}));
  }
  // An empty `ident` files the network under the fixture's scheduler; `valid` 0 makes it a deleted
  // one, which the handler's query passes over.
  void network(const std::string& name, const std::string& props, int valid = 1, const std::string& ident = "") const {
    trov::db->Exec("INSERT INTO net_assign (ident,name,valid,props) VALUES (?,?,?,?)", ident.empty() ? sched_->ident() : ident,
                   name, valid, props);
  }
  // Looks up by name alone and takes the first row, so a test must not reuse a name under two
  // schedulers. A missing row throws from `at(0)`.
  static std::string stored(const std::string& name) {
    return rowkit::FetchRows(trov::db->Query("SELECT props FROM net_assign WHERE name=?", name)).at(0).Str("props");
  }
  std::unique_ptr<FakeScheduler> sched_;
};

TEST_F(Report, CountsAreMergedAndRemovedAndARepeatWritesNothing) {
  network("B:1", R"({"netid":"1"})");
  Envelope e = report("B:1", "cnt_t_station:3,cnt_t_camera:12,online:1");
  EXPECT_EQ(e.code, 200) << e.body;
  EXPECT_EQ(e.mesg, "OK");
  // Compared as parsed JSON, so member order and spacing do not matter. Reported counts are stored
  // as texts: "3", not 3.
  EXPECT_EQ(bj::parse(stored("B:1")), bj::parse(R"({"netid":"1","cnt_t_station":"3","cnt_t_camera":"12","online":"1"})"));

  // The same again merges nothing: the stored text stays byte for byte.
  trov::db->Exec(R"(UPDATE net_assign SET props='{"netid": "1", "cnt_t_station": "3"}' WHERE name='B:1')");
  // Read back from the database, not copied from the literal above, so that the comparison holds
  // whatever form the column gives the text.
  std::string before = stored("B:1");
  ASSERT_EQ(report("B:1", "cnt_t_station:3").code, 200);
  EXPECT_EQ(stored("B:1"), before);
  ASSERT_EQ(report("B:1", "").code, 200);
  EXPECT_EQ(stored("B:1"), before);

  trov::db->Exec(R"(UPDATE net_assign SET props='{"netid":"1","cnt_t_camera":"12","online":"1"}' WHERE name='B:1')");
  // A name with an empty value removes that member; below, a name without a colon does the same.
  ASSERT_EQ(report("B:1", "cnt_t_camera:").code, 200);
  EXPECT_EQ(bj::parse(stored("B:1")), bj::parse(R"({"netid":"1","online":"1"})"));
  ASSERT_EQ(report("B:1", "online").code, 200);
  EXPECT_EQ(bj::parse(stored("B:1")), bj::parse(R"({"netid":"1"})"));
}

TEST_F(Report, Refusals) {
  FakeScheduler other;
  other.writeRow(*trov::db);
  network("B:1", R"({"netid":"1"})");
  network("B:2", R"({"netid":"2"})", 0);
  network("B:3", R"({"netid":"3"})", 1, other.ident());
  // Valid JSON but no object: decoding fails before the update, so the row must keep its text.
  network("B:4", R"([1])");
  struct Case {
    const char* name;
    std::string net, val, key, token;
    // The envelope's code; an empty `mesg` below leaves the message unchecked.
    int code;
    std::string mesg;
  };
  const std::string before = stored("B:1");
  const Case cases[] = {
      {"no key", "B:1", "a:1", "", "tok", 400, "未提供项目名"},
      {"unknown key", "B:1", "a:1", "x", "tok", 400, "未知项目名'x'"},
      {"deleted network", "B:2", "a:1", "net_stat", "tok", 404, "网络B:2不存在"},
      {"another scheduler's network", "B:3", "a:1", "net_stat", "tok", 404, "网络B:3不存在"},
      {"unknown network", "B:9", "a:1", "net_stat", "tok", 404, "网络B:9不存在"},
      {"no type prefix", "x", "a:1", "net_stat", "tok", 404, "网络x不存在"},
      {"key breaks the pattern", "B:1", "1a:2", "net_stat", "tok", 500, "key format error"},
      {"stored props no object", "B:4", "a:1", "net_stat", "tok", 500, ""},
      {"refused token", "B:1", "a:1", "net_stat", "bad", 401, ""},
  };
  for (const auto& c : cases) {
    Envelope e = report(c.net, c.val, c.key, c.token);
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    if (!c.mesg.empty()) {
      EXPECT_EQ(e.mesg, c.mesg) << c.name;
    }
  }
  EXPECT_EQ(stored("B:1"), before);
  EXPECT_EQ(stored("B:4"), "[1]");
  // Unlike a poll of "/api/syscfg", a report checks the token without filing it.
  EXPECT_EQ(trov::schedulerTokens().Get(sched_->ident()), std::nullopt) << "a report filed its token";
  // An ident without a scheduler row answers 403, where a known one with a refused token answers
  // 401.
  Envelope unknown = call("GET", "/api/report/09000000000000000000000000000009?token=tok&net=B:1&key=net_stat&val=a:1");
  EXPECT_EQ(unknown.code, 403);
}

TEST_F(Report, OverlappingReportsAreBothKept) {
  network("B:1", R"({"netid":"1"})");
  constexpr int kReports = 10;
  std::vector<std::thread> reporters;
  for (int i = 0; i < kReports; ++i) {
    // Each thread adds its own member, k0 to k9. `i` is captured by value because the loop moves
    // on while the thread runs.
    reporters.emplace_back([&, i] { EXPECT_EQ(report("B:1", fmt::format("k{}:{}", i, i)).code, 200); });
  }
  for (auto& r : reporters) r.join();
  bj::object props = bj::parse(stored("B:1")).as_object();
  // Ten reported members plus "netid" make 11. Without the row lock, two reports could read the
  // same properties and the later write would drop the other's member.
  EXPECT_EQ(props.size(), static_cast<std::size_t>(kReports + 1)) << stored("B:1");
}

}  // namespace
}  // namespace trov_test
