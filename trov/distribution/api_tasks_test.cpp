// The schedulers' upgrade-task API over HTTP against publication rows written by SQL.
#include "trov/distribution/api_test_support.h"
#include "trov/distribution/fwtasks.h"

namespace {

using trov_test::DistributionApis;
using namespace std::chrono_literals;

// The limit of 48 h is 172,800,000 ms, and the age is judged in whole milliseconds: one extra
// microsecond is still in time, while 172,800,001 ms is overdue. A clock behind the creation time
// gives a negative age, which must not count as overdue either.
TEST(UpgradeTimeLimit, FailsOnlyPastFortyEightHours) {
  const rowkit::TimePoint created = rowkit::TimePoint{} + 1000h;
  struct Case {
    const char* name;
    rowkit::TimePoint now;
    bool overdue;
  } cases[] = {
      {"exactly 48 h", created + 172800000ms, false},
      {"a microsecond more", created + 172800000ms + 1us, false},
      {"a millisecond more", created + 172800001ms, true},
      {"just after publishing", created + 1s, false},
      {"a clock behind", created - 1h, false},
  };
  for (const auto& c : cases) EXPECT_EQ(trov::upgradeOverdue(created, c.now), c.overdue) << c.name;
}

// Each test starts from emptied tables holding two releases and three network assignments of
// scheduler "s1". Publications are added by the tests themselves, because the statuses of their
// devices decide what the API returns.
class Tasks : public DistributionApis {
 protected:
  static void SetUpTestSuite() { start([](const restle::RouteTables& t) { trov::initApiRFw(t); }); }
  // clear() has to come first: the database outlives a single test, and clearing later would
  // delete the rows inserted here.
  void SetUp() override {
    clear();
    t_ = systemToken();
    // This release sets no vtype and is the one whose download address the detail fills in. The
    // one below has vtype 1, and its tasks are still served but with blank release fields.
    ota_ = rowkit::InsertRow(*trov::db, "rel_fw", {{"prod", "station.rom"}, {"rev", "1.2"}, {"src", "rom_1.2"}, {"creator", "c"}});
    flash_ = rowkit::InsertRow(*trov::db, "rel_fw",
                               {{"prod", "station.ptt"}, {"rev", "2"}, {"vtype", 1}, {"src", "ptt_2"}, {"creator", "c"}});
    // A:n1 and A:n2 are valid assignments and A:n3 is not. A:n4, used by one test, has no
    // assignment row at all.
    for (auto [name, valid] : {std::pair{"A:n1", 1}, {"A:n2", 1}, {"A:n3", 0}}) {
      trov::db->Exec("INSERT INTO net_assign (ident,name,title,valid,props) VALUES ('s1',?,?,?,'{}')", name, name, valid);
    }
  }
  // The clock is set through a free function, so it outlives the fixture; without this reset a
  // fixed time would reach the tests that follow.
  void TearDown() override { trov::setUpgradeClock({}); }

  // A publication of `rel` to `net` with one device row per status, serials "<pub>-<i>".
  static std::int64_t publication(std::int64_t rel, const std::string& hw, const std::string& net,
                                  const std::vector<int>& statuses) {
    // The returned id links the device rows to the publication and starts their serials: statuses
    // {4, 3} under id 7 give "7-0" with status 4 and "7-1" with status 3.
    std::int64_t id = rowkit::InsertRow(*trov::db, "pub_fw", {{"rel_id", rel}, {"hw_type", hw}, {"netid", net}, {"creator", "c"}});
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      trov::db->Exec("INSERT INTO pub_fw_device (pub_id,serial,status) VALUES (?,?,?)", id, fmt::format("{}-{}", id, i),
                     statuses[i]);
    }
    return id;
  }
  // The task list as "hw_type network pub_id" lines, sorted; "null" for data null.
  std::string taskList(const std::string& query) {
    // `query` is appended directly after the token, so it must be empty or begin with "&".
    auto r = get("/api/pub/fw?t=" + t_ + query);
    EXPECT_EQ(r.code(), 200) << r.body;
    if (r.data().is_null()) return "null";
    std::vector<std::string> lines;
    for (const auto& e : r.data().as_array()) {
      lines.push_back(fmt::format("{} {} {}", std::string(e.at("hw_type").as_string()),
                                  std::string(e.at("network").as_string()), e.at("pub_id").as_int64()));
    }
    // Sorting makes the comparison independent of the order in which the API returns the tasks.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + ";";
    return out;
  }

  std::string t_;
  std::int64_t ota_ = 0;
  std::int64_t flash_ = 0;
};

// Two publications of one type on one network compete here: `older` still has a waiting device,
// but `newer` has one in status 3 and takes its place. The camera publication with statuses 4 and
// 5 has nothing left to do and is not listed.
TEST_F(Tasks, TheListNamesTheNewestUnfinishedPublicationPerTypeAndNetwork) {
  std::int64_t older = publication(ota_, "station", "A:n1", {0});
  std::int64_t newer = publication(ota_, "station", "A:n1", {4, 3});
  publication(ota_, "camera", "A:n1", {4, 5});
  std::int64_t camera = publication(ota_, "camera", "A:n1", {0});
  std::int64_t other = publication(flash_, "station", "A:n2", {1});
  std::int64_t gone = publication(ota_, "station", "A:n3", {2});
  publication(ota_, "station", "A:n4", {});
  // A:n3 is missing although its device is unfinished, since a query by scheduler alone covers
  // valid assignments only.
  EXPECT_EQ(taskList("&ident=s1"), fmt::format("camera A:n1 {};station A:n1 {};station A:n2 {};", camera, newer, other));
  // Naming the network brings the A:n3 task back in spite of valid=0.
  EXPECT_EQ(taskList("&network=A:n3&ident=s1"), fmt::format("station A:n3 {};", gone));
  EXPECT_EQ(taskList(""), "null");
  EXPECT_EQ(taskList("&ident=unknown"), "null");
  // The A:n4 publication has no device rows, so it has no unfinished device to list.
  EXPECT_EQ(taskList("&network=A:n4"), "null");
  (void)older;
}

TEST_F(Tasks, TheDetailHandsOutTheDevicesWithTheDownloadCompressed) {
  std::int64_t pub = publication(ota_, "station", "A:n1", {0, 1, 2, 3, 4, 5});
  // call() unpacks a gzip body before parsing it but keeps the reply headers, so both the encoding
  // and the content can be checked.
  auto r = call("GET", fmt::format("/api/pub/fw?t={}&pub_id={}&network=A:n1", t_, pub), {},
                restle::testing::headers({{"Accept-Encoding", "gzip"}}));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Encoding"), "gzip");
  const auto& data = r.data().as_array();
  ASSERT_EQ(data.size(), 1u);
  const auto& entry = data.at(0).as_object();
  EXPECT_EQ(entry.at("network").as_string(), "A:n1");
  // The address joins the configured download base, the two halves of prod "station.rom" as
  // directories, and src "rom_1.2".
  EXPECT_EQ(entry.at("download").as_string(), "http://files.example/dl/fw/station/rom/rom_1.2");
  EXPECT_EQ(entry.at("prod").as_string(), "station.rom");
  EXPECT_EQ(entry.at("pub_id").as_int64(), pub);
  std::vector<std::int64_t> statuses;
  for (const auto& d : entry.at("device").as_array()) {
    statuses.push_back(d.at("status").as_int64());
    // The statuses were given as 0 to 5 in order, so a device's index equals its status, and the
    // serial proves that each status belongs to the right row.
    EXPECT_EQ(d.at("serial").as_string(), fmt::format("{}-{}", pub, d.at("status").as_int64()));
    EXPECT_TRUE(d.at("id").is_int64());
  }
  std::sort(statuses.begin(), statuses.end());
  // Devices in status 4 or 5 are finished and are not handed out.
  EXPECT_EQ(statuses, (std::vector<std::int64_t>{0, 1, 2, 3}));

  EXPECT_TRUE(get(fmt::format("/api/pub/fw?t={}&pub_id={}", t_, pub)).data().is_null()) << "no network";
  EXPECT_TRUE(get(fmt::format("/api/pub/fw?t={}&pub_id={}&network=A:n2", t_, pub)).data().is_null());
  std::int64_t flashed = publication(flash_, "station", "A:n2", {1});
  auto empty = get(fmt::format("/api/pub/fw?t={}&pub_id={}&network=A:n2", t_, flashed));
  // For the release with vtype 1 the hardware, kind and source parts are all blank, which leaves
  // only the slashes between them.
  EXPECT_EQ(empty.data().at(0).at("download").as_string(), "http://files.example/dl/fw///");
  EXPECT_EQ(empty.data().at(0).at("prod").as_string(), "");
}

TEST_F(Tasks, ADeviceUpgradingPastFortyEightHoursFails) {
  std::int64_t pub = publication(ota_, "station", "A:n1", {3});
  // The insert names no creation time, so the value the database filled in is read back and the
  // test clock is set relative to it.
  rowkit::TimePoint created = rowkit::FetchRows(trov::db->Query("SELECT created FROM pub_fw_device"))[0].Time("created");
  const std::string target = fmt::format("/api/pub/fw?t={}&pub_id={}&network=A:n1", t_, pub);
  auto status = [] { return rowkit::FetchRows(trov::db->Query("SELECT status FROM pub_fw_device"))[0].Int("status"); };

  trov::setUpgradeClock([=] { return created + 47h; });
  EXPECT_EQ(get(target).data().at(0).at("device").at(0).at("status").as_int64(), 3);
  EXPECT_EQ(status(), 3);
  trov::setUpgradeClock([=] { return created + 49h; });
  // The request that finds the device overdue replies with the status it had read and stores 5 in
  // the row. Only the next request sees the change, and it gets null because no unfinished device
  // remains.
  EXPECT_EQ(get(target).data().at(0).at("device").at(0).at("status").as_int64(), 3) << "this reply still shows 3";
  EXPECT_EQ(status(), 5);
  EXPECT_TRUE(get(target).data().is_null());
}

TEST_F(Tasks, StatusReports) {
  std::int64_t pub = publication(ota_, "station", "A:n1", {0});
  std::int64_t device = rowkit::FetchRows(trov::db->Query("SELECT id FROM pub_fw_device WHERE pub_id=?", pub))[0].Int("id");
  auto status = [&] { return count(fmt::format("SELECT status FROM pub_fw_device WHERE id={}", device)); };
  struct Case {
    int status;
    int code;
  } cases[] = {{1, 200}, {4, 200}, {3, 200}, {5, 200}, {0, 400}, {2, 400}, {6, 400}};
  // All cases report on the same row, so the accepted ones move it 0, 1, 4, 3, 5. Going from 4
  // back to 3 is accepted: the reported value is checked, not the step from the old one. The
  // refused reports must leave it at 5.
  for (const auto& c : cases) {
    std::int64_t before = status();
    auto r = post("/api/pub/fw", fmt::format("t={}&device_id={}&status={}", t_, device, c.status));
    EXPECT_EQ(r.code(), c.code) << c.status;
    EXPECT_EQ(status(), c.code == 200 ? c.status : before) << c.status;
    if (c.code == 400) {
      EXPECT_EQ(r.mesg(), "更新的状态不在处理范围");
    }
  }
  // An unknown device id is still answered 200, whereas a missing one is 400 and a bad token 401.
  EXPECT_EQ(post("/api/pub/fw", fmt::format("t={}&device_id=999999&status=4", t_)).code(), 200);
  EXPECT_EQ(post("/api/pub/fw", fmt::format("t={}&status=4", t_)).code(), 400);
  EXPECT_EQ(post("/api/pub/fw", "t=nonsense&device_id=1&status=4").code(), 401);
  auto put405 = call("PUT", "/api/pub/fw?t=" + t_);
  EXPECT_EQ(put405.code(), 405);
  EXPECT_EQ(put405.mesg(), "Method Not Allowed");
}

// Every method against every kind of caller: only publishers and the system token read the
// tasks or move a device, and a refused request changes no row (not even by the 48-hour rule).
TEST_F(Tasks, OnlyPublishersAndTheSystemTokenReachTheTasks) {
  std::int64_t pub = publication(ota_, "station", "A:n1", {3});
  std::int64_t device = count("SELECT id FROM pub_fw_device");
  rowkit::TimePoint created = rowkit::FetchRows(trov::db->Query("SELECT created FROM pub_fw_device"))[0].Time("created");
  // At 49 h the device in status 3 is overdue, so a refused request that still reached the detail
  // query would show up as a 5 in the row.
  trov::setUpgradeClock([=] { return created + 49h; });
  auto status = [] { return count("SELECT status FROM pub_fw_device"); };

  struct Caller {
    const char* name;
    std::string token;
    bool allowed;
  } callers[] = {
      {"customer", customer(), false},
      {"developer", token(kestlib::RoleDeveloper, 13800000003, "developer"), false},
      {"operator", token(kestlib::RoleOperator, 13800000004, "operator"), false},
      {"production", token(kestlib::RoleProduction | kestlib::RoleCameraAdmin, 13800000005, "production"), false},
      {"manager (publisher)", token(kestlib::RoleManager, 13800000006, "manager"), true},
      {"admin (publisher)", admin(), true},
      {"system token", systemToken(), true},
  };
  struct Request {
    const char* name;
    const char* method;
    std::string query;  // after "t=<token>"
    std::string form;   // POST only, after "t=<token>&"
    // The list only reads and leaves 3, the detail applies the time limit and stores 5, and the
    // report writes the 4 it was sent.
    std::int64_t served;  // the row's status after the request was served
  } requests[] = {
      {"task list", "GET", "&ident=s1", "", 3},
      {"task detail", "GET", fmt::format("&pub_id={}&network=A:n1", pub), "", 5},
      {"status report", "POST", "", fmt::format("device_id={}&status=4", device), 4},
  };
  for (const auto& who : callers) {
    for (const auto& req : requests) {
      // A served request may have left 5 or 4 behind, so the row goes back to 3 before each
      // combination.
      trov::db->Exec("UPDATE pub_fw_device SET status=3");
      auto r = req.form.empty() ? call(req.method, "/api/pub/fw?t=" + who.token + req.query)
                                : post("/api/pub/fw", "t=" + who.token + "&" + req.form);
      const std::string what = std::string(who.name) + ", " + req.name;
      if (who.allowed) {
        EXPECT_EQ(r.code(), 200) << what << ": " << r.body;
        // Reads carry data, while a status report is answered with null data; a filled form marks
        // the report.
        EXPECT_EQ(r.data().is_null(), req.form.size() > 0) << what << ": " << r.body;
        EXPECT_EQ(status(), req.served) << what;
      } else {
        EXPECT_EQ(r.code(), 403) << what << ": " << r.body;
        EXPECT_EQ(r.mesg(), "您无权发布版本") << what;
        EXPECT_TRUE(r.data().is_null()) << what;
        EXPECT_EQ(status(), 3) << what << ": a refusal leaves the row";
      }
    }
    // A method the route does not serve is answered 405 before the rights test.
    auto put = call("PUT", "/api/pub/fw?t=" + who.token);
    EXPECT_EQ(put.code(), 405) << who.name;
    EXPECT_EQ(put.mesg(), "Method Not Allowed") << who.name;
  }
}

}  // namespace
