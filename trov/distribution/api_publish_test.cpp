// Firmware publishing over HTTP, with the networks' devices reported by a fake scheduler that
// the service finds through the registry and logs in to with the system token.
#include "trov/distribution/api_test_support.h"

#include "trov/access/tasks.h"
#include "trov/devices/cache.h"

#include "tests/fakes/scheduler.h"

#include <mutex>
#include <thread>

namespace {

using trov::fakes::FakeScheduler;
using trov::fakes::Recorded;
using FakeReply = trov::fakes::Reply;
using trov_test::DistributionApis;

// Runs the publishing endpoints against the database and a fake scheduler. SetUp logs the fake in,
// assigns it the networks A:n1 to A:n3 and inserts one station and one camera release. A test then
// sets what the scheduler answers with report(), posts through publish() and reads the outcome
// from deviceRows(), count() or the requests the fake recorded. The fake lives for the whole
// suite, so its answers and recorded requests are reset before each test.
class Publishing : public DistributionApis {
 protected:
  static void SetUpTestSuite() {
    start([](const restle::RouteTables& t) {
      trov::initApiPubFw(t);
      trov::initApiFwNet(t);
      trov::initApiPubFwUpgrade(t);
      trov::initApiRFw(t);
    });
    sched_ = new FakeScheduler;
    sched_->route("/api/device", [](const Recorded& r) {
      // The handler can run on another thread than the test that fills devices_, so both sides
      // take the mutex.
      std::lock_guard lock(devicesMutex_);
      // Answering 401 to any other token makes the device requests depend on a login that worked.
      if (!sched_->accepts(r.arg("t"))) return FakeReply::envelope(401, nullptr, "token expired");
      auto it = devices_.find(r.arg("network"));
      // A network without a report answers 200 with null data, which is different from the empty
      // array a test can set.
      return it == devices_.end() ? FakeReply::envelope(200, nullptr, "OK") : it->second;
    });
  }
  static void TearDownTestSuite() {
    delete sched_;
    sched_ = nullptr;
    // This function hides the one of the base class, so the base has to be called by name, after
    // the fake is gone.
    DistributionApis::TearDownTestSuite();
  }
  void SetUp() override {
    clear();
    trov::InitSNCache(*trov::db);
    // The system token must exist before the next line ties it to the token the fake gives out at
    // login.
    ASSERT_TRUE(trov::createSysToken());
    sched_->setLoginToken(trov::sysToken(), "sched-token");
    sched_->writeRow(*trov::db);
    // Tests count the recorded requests, so those of earlier tests must go.
    sched_->clearRequests();
    {
      std::lock_guard lock(devicesMutex_);
      devices_.clear();
    }
    // All three networks belong to the fake's ident. "A:none" is left out on purpose, for the
    // tests of a network without a scheduler.
    for (int i = 1; i <= 3; ++i) {
      trov::db->Exec("INSERT INTO net_assign (ident,name,title,valid,props) VALUES (?,?,?,1,'{}')", sched_->ident(),
                     fmt::format("A:n{}", i), fmt::format("网络{}", i));
    }
    t_ = admin();
    // From prod and rev the replies build the label "1.2-rom", which several tests expect.
    rel_ = rowkit::InsertRow(*trov::db, "rel_fw",
                             {{"prod", "station.rom"}, {"rev", "1.2"}, {"src", "rom_1.2"}, {"creator", identOf(trov_test::kAdminLogin)}});
    camRel_ = rowkit::InsertRow(*trov::db, "rel_fw", {{"prod", "camera.vuod"}, {"rev", "3"}, {"src", "v"}, {"creator", "c"}});
  }

  // A registered whole device: its KestID bound to its serial, of hardware type `cls`.
  static void device(std::uint32_t kestID, const std::string& serial, const std::string& cls = "station") {
    // Two rows are needed: kestid leads from the reported id to the serial, and inventory holds
    // the class of that serial.
    trov::db->Exec("INSERT INTO kestid (kestid,type,serial) VALUES (?,?,?)", kestID, cls, serial);
    trov::db->Exec("INSERT INTO inventory (serial,class,plan) VALUES (?,?,1)", serial, cls);
  }
  // What "/api/device" answers for `network`.
  static void report(const std::string& network, FakeReply reply) {
    std::lock_guard lock(devicesMutex_);
    // A second report for a network replaces the first, which lets a test change the answer
    // between two calls.
    devices_[network] = std::move(reply);
  }
  static void report(const std::string& network, const std::string& json) {
    report(network, FakeReply::envelope(200, boost::json::parse(json), "OK"));
  }
  Reply publish(const std::string& form) { return post("/api/ui/pub/fw", "t=" + t_ + "&" + form); }
  // The device rows of the publications, "network:serial:status" in id order.
  static std::vector<std::string> deviceRows() {
    std::vector<std::string> out;
    for (const auto& row : rowkit::FetchRows(trov::db->Query(
             "SELECT p.netid,d.serial,d.status FROM pub_fw_device d JOIN pub_fw p ON p.id=d.pub_id ORDER BY d.id"))) {
      // A device row with an empty serial shows as two colons in a row, as in "A:n1::0".
      out.push_back(row.Str("netid") + ":" + row.Str("serial") + ":" + row.Str("status"));
    }
    return out;
  }

  std::string t_;
  std::int64_t rel_ = 0;
  std::int64_t camRel_ = 0;
  static inline FakeScheduler* sched_ = nullptr;
  // Guards devices_ between the test body and the route handler.
  static inline std::mutex devicesMutex_;
  static inline std::map<std::string, FakeReply> devices_;
};

TEST_F(Publishing, OneNetworkWithNamedSerials) {
  // The empty pieces around the commas in ",,S1,S2," are dropped, which leaves two devices, both
  // starting at status 0.
  auto r = publish(fmt::format("pub_status=single&hw_type=station&rel_id={}&netid=A:n1&serial=,,S1,S2,&memo=m", rel_));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.mesg(), "OK");
  EXPECT_EQ(deviceRows(), (std::vector<std::string>{"A:n1:S1:0", "A:n1:S2:0"}));
  auto pub = rowkit::FetchRows(trov::db->Query("SELECT rel_id,hw_type,netid,memo,creator FROM pub_fw"));
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0].Int("rel_id"), rel_);
  EXPECT_EQ(pub[0].Str("memo"), "m");
  EXPECT_EQ(pub[0].Str("creator"), identOf(trov_test::kAdminLogin));
  EXPECT_TRUE(sched_->requests("/api/device").empty()) << "a single network asks no scheduler";

  // An empty mesg means that the text is not compared.
  struct Case {
    const char* name;
    std::string form;
    int code;
    std::string mesg;
  };
  // The pending case names S3, a serial not yet published, so the refusal comes from the network
  // and hardware type and not from the device. The other cases use A:n2 or no network, where
  // nothing is pending that could hide the refusal they are after.
  const Case cases[] = {
      {"pending", fmt::format("pub_status=single&hw_type=station&rel_id={}&netid=A:n1&serial=S3", rel_), 403,
       "当前网络存在设备上一次升级未完成,不能在发布升级"},
      {"no hardware type", fmt::format("pub_status=single&hw_type=&rel_id={}&netid=A:n2&serial=S3", rel_), 400,
       "设备类型不能为空"},
      {"no network", fmt::format("pub_status=single&hw_type=station&rel_id={}&netid=&serial=S3", rel_), 400,
       "选择网络不能为空"},
      {"no serial", fmt::format("pub_status=single&hw_type=station&rel_id={}&netid=A:n2&serial=,,", rel_), 400,
       "选择网络不能为空"},
      {"a serial twice", fmt::format("pub_status=single&hw_type=station&rel_id={}&netid=A:n2&serial=S4,S4", rel_), 500, ""},
      {"missing rel_id", "pub_status=single&hw_type=station&netid=A:n2&serial=S5", 400, "调用参数错误"},
  };
  for (const auto& c : cases) {
    auto refused = publish(c.form);
    EXPECT_EQ(refused.code(), c.code) << c.name << refused.body;
    if (!c.mesg.empty()) {
      EXPECT_EQ(refused.mesg(), c.mesg) << c.name;
    }
  }
  // The repeated serial fails while devices are being published, so this count also shows that no
  // publication row is left behind by it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_fw"), 1) << "nothing of the refusals is written";
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_fw_device"), 2);
  // Another hardware type on the same network is not held up; the memo stays null when not sent.
  ASSERT_EQ(publish(fmt::format("pub_status=single&hw_type=camera&rel_id={}&netid=A:n1&serial=C1", camRel_)).code(), 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_fw WHERE hw_type='camera' AND memo IS NULL"), 1);
}

TEST_F(Publishing, TwoAtOnceToOneNetworkGiveOne) {
  // Both elements exist before the threads start, and each thread writes its own, so no lock is
  // needed.
  std::vector<int> codes(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it while the threads run. It also
    // makes the serials T0 and T1 differ, so a duplicate serial cannot be what stops the second
    // request.
    threads.emplace_back([&, i] {
      codes[i] = publish(fmt::format("pub_status=single&hw_type=station&rel_id={}&netid=A:n1&serial=T{}", rel_, i)).code();
    });
  }
  for (auto& thread : threads) thread.join();
  // Either request may win, so the codes are sorted before comparing. The loser gets the 403 of a
  // pending network.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{200, 403}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_fw"), 1);
}

TEST_F(Publishing, SeveralNetworksTakeTheDevicesTheirSchedulersReport) {
  device(101, "S1");
  device(102, "S2");
  device(201, "C40", "camera");
  device(202, "C39", "camera");
  device(203, "CX", "camera");
  // 101 comes twice and is kept once, and 201 is left out as a camera. 999 is not registered, and
  // the last number, 4294967296, is one more than 32 bits hold. Together with the empty and the
  // negative id, these leave one row with an empty serial.
  report("A:n1", R"([{"kestid":"101","props.type":"station"},{"kestid":"102","props.type":"station"},
                     {"kestid":"101","props.type":"station"},{"kestid":"999","props.type":"station"},
                     {"kestid":"","props.type":"station"},{"kestid":"-5","props.type":"station"},
                     {"kestid":"4294967296","props.type":"station"},{"kestid":"201","props.type":"camera"}])");
  report("A:n3", R"([])");
  // A:n2 is pending with a device released for upgrade.
  std::int64_t old = rowkit::InsertRow(*trov::db, "pub_fw", {{"rel_id", rel_}, {"hw_type", "station"}, {"netid", "A:n2"}, {"creator", "c"}});
  // Status 2 counts as unfinished, just as 0 does in the single-network test.
  trov::db->Exec("INSERT INTO pub_fw_device (pub_id,serial,status) VALUES (?,'OLD',2)", old);

  // An empty pub_status takes the path for several networks, where the serial parameter has no
  // effect. The commas at both ends of netid add no network.
  auto r = publish(fmt::format("pub_status=&hw_type=station&rel_id={}&netid=,A:n1,A:n2,A:n3,&serial=IGNORED", rel_));
  ASSERT_EQ(r.code(), 200) << r.body;
  // Rows come in id order, so the older A:n2 row stands first. A:n3 has no device and so no line
  // here.
  EXPECT_EQ(deviceRows(), (std::vector<std::string>{"A:n2:OLD:2", "A:n1:S1:0", "A:n1:S2:0", "A:n1::0"}))
      << "repeats collapse; an unknown KestID carries the empty serial the cache gives";
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_fw WHERE netid='A:n3'"), 1) << "a network without devices gets its row";
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_fw WHERE netid='A:n2'"), 1) << "the pending network is skipped";
  auto asked = sched_->requests("/api/device");
  ASSERT_EQ(asked.size(), 3u) << "every scheduler is asked, the pending network's too";
  // The fake gives this token in exchange for the system token, so seeing it shows that the
  // service logged in first.
  EXPECT_EQ(asked[0].arg("t"), "sched-token");
  EXPECT_EQ(asked[0].arg("network"), "A:n1");
  EXPECT_EQ(asked[0].arg("output"), "kestid,props.type");
  EXPECT_EQ(asked[0].arg("limit"), "10000");
  EXPECT_EQ(asked[1].arg("network"), "A:n2");

  // Cameras: only a power of 40 and more.
  sched_->clearRequests();
  // Of the four, 201 passes with exactly 40. 202 is one short, 203 reports no power, and 102 has
  // enough power but is a station.
  report("A:n2", R"([{"kestid":"201","props.type":"camera","props.power":"40"},
                     {"kestid":"202","props.type":"camera","props.power":"39"},
                     {"kestid":"203","props.type":"camera"},{"kestid":"102","props.type":"station","props.power":"99"}])");
  // A:n2 still has its unfinished station publication, which does not block one for cameras.
  ASSERT_EQ(publish(fmt::format("pub_status=all&hw_type=camera&rel_id={}&netid=A:n2", camRel_)).code(), 200);
  EXPECT_EQ(sched_->requests("/api/device").at(0).arg("output"), "kestid,props.type,props.power");
  // The count covers the single camera publication, and the next line shows that its one device is
  // C40.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_fw_device d JOIN pub_fw p ON p.id=d.pub_id WHERE p.hw_type='camera'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_fw_device WHERE serial='C40'"), 1);
}

TEST_F(Publishing, AFailingSchedulerWritesNothing) {
  device(101, "S1");
  // A:n1 answers properly throughout and is named first, so the zero counts below show that a
  // later failure also keeps the good network from being written.
  report("A:n1", R"([{"kestid":"101","props.type":"station"}])");
  struct Case {
    const char* name;
    FakeReply reply;
    std::string mesg;  // empty: any
  };
  // The upper-case envelope must stay last: it is accepted and leaves two publications, which
  // would spoil the zero count of a case after it.
  const Case cases[] = {
      {"HTTP 500", FakeReply::http(500, "broken"), "500 Internal Server Error"},
      {"not JSON", FakeReply::raw("<html>"), ""},
      {"code not 200", FakeReply::envelope(503, nullptr, "busy"), "busy"},
      {"a value not a text", FakeReply::envelope(200, boost::json::parse(R"([{"kestid":101,"props.type":"station"}])"), "OK"), ""},
      {"an upper-case envelope", FakeReply::raw(R"({"Code":200,"Data":[{"kestid":"1","props.type":"x"}],"Mesg":"ok"})"), "OK"},
  };
  for (const auto& c : cases) {
    report("A:n2", c.reply);
    auto r = publish(fmt::format("pub_status=multi&hw_type=station&rel_id={}&netid=A:n1,A:n2", rel_));
    // Here the text "OK" marks the accepted case. Its device has type "x", so A:n2 gets a
    // publication without devices.
    if (c.mesg == "OK") {
      EXPECT_EQ(r.code(), 200) << c.name << r.body;
      EXPECT_EQ(count("SELECT COUNT(*) FROM pub_fw"), 2) << c.name;
      continue;
    }
    EXPECT_EQ(r.code(), 500) << c.name << r.body;
    if (!c.mesg.empty()) {
      EXPECT_EQ(r.mesg(), c.mesg) << c.name;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM pub_fw"), 0) << c.name;
  }
  // The accepted case left its publications behind; they are removed so that the count below
  // starts from zero.
  trov::db->Exec("DELETE FROM pub_fw");
  // The unknown network fails the whole request, although A:n1 before it could be served.
  auto unknown = publish(fmt::format("pub_status=&hw_type=station&rel_id={}&netid=A:n1,A:none", rel_));
  EXPECT_EQ(unknown.code(), 404);
  EXPECT_EQ(unknown.mesg(), "无法定位网络'A:none'的调度服务");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_fw"), 0);
  EXPECT_EQ(publish(fmt::format("pub_status=&hw_type=station&rel_id={}&netid=,,", rel_)).mesg(), "选择网络不能为空");
}

TEST_F(Publishing, ListDetailAndUpgradeView) {
  // A publication with many long serials in every status, and one of another type.
  std::vector<std::string> serials;
  std::string form;
  // Sixty serials of 23 characters with 59 commas make 1439 characters, well over the 1024 bytes
  // that the label check below is about.
  for (int i = 0; i < 60; ++i) {
    serials.push_back(fmt::format("LONG-SERIAL-NUMBER-{:04}", i));
    form += (i ? "," : "") + serials.back();
  }
  ASSERT_EQ(publish(fmt::format("pub_status=single&hw_type=station&rel_id={}&netid=A:n1&serial={}&memo=m1", rel_, form)).code(), 200);
  // There is one publication so far, so count() returns its id as the single value of the query.
  std::int64_t pub = count("SELECT id FROM pub_fw");
  // The remainder spreads the devices over the statuses 0 to 5, ten for each if the ids are
  // consecutive. The checks below query the real numbers instead of relying on ten.
  trov::db->Exec("UPDATE pub_fw_device SET status=id%6 WHERE pub_id=?", pub);
  ASSERT_EQ(publish(fmt::format("pub_status=single&hw_type=camera&rel_id={}&netid=A:n2&serial=C1", camRel_)).code(), 200);

  auto list = get("/api/ui/pub/fw?t=" + t_);
  ASSERT_EQ(list.code(), 200) << list.body;
  EXPECT_EQ(list.data().at("total").as_int64(), 2);
  // The newest publication comes first, so the station one is at index 1, behind the camera one.
  const auto& first = list.data().at("list").as_array().at(1).as_object();
  // The list gives pub_id and the counters as texts, while the upgrade view further down gives
  // pub_id as a number.
  EXPECT_EQ(first.at("pub_id").as_string(), std::to_string(pub));
  EXPECT_EQ(first.at("netname").as_string(), "网络1");
  EXPECT_EQ(first.at("hw_type").as_string(), "基站");
  EXPECT_EQ(first.at("rev").as_string(), "1.2-rom");
  EXPECT_EQ(first.at("user").as_string(), std::to_string(trov_test::kAdminLogin));
  EXPECT_EQ(first.at("c_user").as_string(), "tester");
  EXPECT_EQ(first.at("memo").as_string(), "m1");
  // The six counters must add up to all sixty devices, so no status is lost or counted twice.
  std::int64_t sum = 0;
  for (const char* key : {"wait_issue", "wait_upgrade", "be_upgrade", "upgrading_upgrade", "already_upgrade", "fail_upgrade"}) {
    sum += std::stoll(std::string(first.at(key).as_string()));
  }
  EXPECT_EQ(sum, 60);
  // The camera publication was sent without a memo; its null shows as an empty text.
  EXPECT_EQ(list.data().at("list").as_array().at(0).at("memo").as_string(), "");
  // The total is taken before paging, so limit=1 with page=2 still gives 2. The pattern "%a%"
  // finds both station and camera, while rev ".2" finds just 1.2.
  struct Case {
    std::string query;
    std::int64_t total;
  } cases[] = {{"&rev=.2", 1},     {"&rev=3", 1},           {"&hw_type=camera", 1}, {"&hw_type=%25a%25", 2},
               {"&netname=络2", 1}, {"&netname=nomatch", 2}, {"&limit=1&page=2", 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(get("/api/ui/pub/fw?t=" + t_ + c.query).data().at("total").as_int64(), c.total) << c.query;
  }

  // An empty upgrade parameter selects the detail view, as if it were not sent.
  auto detail = get(fmt::format("/api/ui/pub/fw?t={}&pub_id={}&upgrade=", t_, pub));
  ASSERT_EQ(detail.code(), 200) << detail.body;
  const auto& d = detail.data().as_object();
  EXPECT_FALSE(d.contains("pub_id"));
  std::size_t labels = 0;
  for (const char* key : {"wait_issue_label", "wait_upgrade_label", "upgrading_upgrade_label", "already_upgrade_label",
                          "fail_upgrade_label"}) {
    labels += d.at(key).as_array().size();
  }
  // Status 2 has no label list among these keys, so its devices are taken off the sixty: with ten
  // of them, 50 labels remain.
  EXPECT_EQ(labels, 60u - count(fmt::format("SELECT COUNT(*) FROM pub_fw_device WHERE pub_id={} AND status=2", pub)))
      << "every serial over 1024 bytes of them, status 2 aside";
  EXPECT_EQ(d.at("wait_issue_label").as_array().at(0).as_string().find("LONG-SERIAL-NUMBER-"), 0u);
  EXPECT_TRUE(std::string(d.at("wait_issue_label").as_array().at(0).as_string()).ends_with("(1.2-rom)"));
  // An unknown publication gives null data here, whereas the upgrade view below answers it with
  // 500.
  EXPECT_TRUE(get("/api/ui/pub/fw?pub_id=999999&t=" + t_).data().is_null());

  auto view = get(fmt::format("/api/ui/pub/fw?t={}&pub_id={}&upgrade=1", t_, pub));
  ASSERT_EQ(view.code(), 200) << view.body;
  EXPECT_EQ(view.data().at("pub_id").as_int64(), pub);
  EXPECT_EQ(view.data().at("netname").as_string(), "网络1");
  EXPECT_EQ(view.data().at("rev").as_string(), "1.2-rom");
  // The upgrade view lists the devices that can be released or already are, statuses 1 and 2.
  EXPECT_EQ(view.data().at("list").as_array().size(),
            static_cast<std::size_t>(count(fmt::format("SELECT COUNT(*) FROM pub_fw_device WHERE pub_id={} AND status IN (1,2)", pub))));
  auto missing = get("/api/ui/pub/fw?t=" + t_ + "&pub_id=999999&upgrade=1");
  EXPECT_EQ(missing.code(), 500);
  EXPECT_EQ(missing.mesg(), "publication 999999 or its OTA release not found");

  auto del = call("DELETE", "/api/ui/pub/fw?t=" + t_);
  EXPECT_EQ(del.code(), 200);
  EXPECT_TRUE(del.data().is_null());
  EXPECT_EQ(del.mesg(), "");
  // A customer has no publishing right, yet the answer is 405: the method is refused before the
  // right is checked.
  EXPECT_EQ(call("PUT", "/api/ui/pub/fw?t=" + customer()).code(), 405);
}

TEST_F(Publishing, ReleaseForUpgrade) {
  ASSERT_EQ(publish(fmt::format("pub_status=single&hw_type=station&rel_id={}&netid=A:n1&serial=A,B,C", rel_)).code(), 200);
  std::int64_t pub = count("SELECT id FROM pub_fw");
  // A and B are put in the state that a release for the whole publication acts on, and C in a
  // finished one.
  trov::db->Exec("UPDATE pub_fw_device SET status=1 WHERE serial IN ('A','B')");
  trov::db->Exec("UPDATE pub_fw_device SET status=4 WHERE serial='C'");
  std::int64_t c = count("SELECT id FROM pub_fw_device WHERE serial='C'");
  // The lambda queries the table at each call, so it shows the state after the latest request.
  auto status = [](const char* serial) { return count(fmt::format("SELECT status FROM pub_fw_device WHERE serial='{}'", serial)); };

  EXPECT_EQ(post("/api/ui/pub/fw/upgrade", fmt::format("t={}&pub_device_id={}", t_, c)).code(), 200);
  EXPECT_EQ(status("C"), 2) << "one row is released from any status";
  // C goes back to 4, since the single release has just moved it to 2 and the next request must be
  // seen to leave it alone.
  trov::db->Exec("UPDATE pub_fw_device SET status=4 WHERE serial='C'");
  EXPECT_EQ(post("/api/ui/pub/fw/upgrade", fmt::format("t={}&pub_id={}", t_, pub)).code(), 200);
  EXPECT_EQ(status("A"), 2);
  EXPECT_EQ(status("B"), 2);
  EXPECT_EQ(status("C"), 4) << "the publication-wide release touches only status 1";
  // GET is accepted as well as POST on this path.
  EXPECT_EQ(get(fmt::format("/api/ui/pub/fw/upgrade?t={}&pub_id={}", t_, pub)).code(), 200);
  auto refused = post("/api/ui/pub/fw/upgrade", fmt::format("t={}&pub_device_id={}", customer(), c));
  EXPECT_EQ(refused.code(), 403);
  EXPECT_EQ(refused.mesg(), "您无权发布版本");
}

TEST_F(Publishing, TheDevicesOfANetworkWithTheirVersions) {
  device(101, "S1");
  device(102, "S2");
  device(103, "S3");
  // The four devices cover a reported version, an empty one, a missing one, and a device without a
  // type.
  report("A:n1", R"([{"kestid":"101","props.type":"station","props.rom":"1.1"},
                     {"kestid":"102","props.type":"station","props.rom":""},
                     {"kestid":"103","props.type":"station"},{"kestid":"104","props.type":""}])");
  auto r = get(fmt::format("/api/ui/pub/fw/net?t={}&network=A:n1&hw_type=station&rel_id={}", t_, rel_));
  ASSERT_EQ(r.code(), 200) << r.body;
  // The version takes the part of prod after the dot as its suffix: 1.1 with "station.rom" gives
  // "1.1-rom". An empty or missing value gives "-". Device 104 is absent because its type is not
  // station.
  boost::json::value expected = boost::json::parse(
      R"([{"serial":"S1","type":"station","ver":"1.1-rom"},{"serial":"S2","type":"station","ver":"-"},
          {"serial":"S3","type":"station","ver":"-"}])");
  EXPECT_EQ(r.data(), expected);
  // The requested property follows the release: "station.rom" asks for props.rom.
  EXPECT_EQ(sched_->requests("/api/device").back().arg("output"), "kestid,props.type,props.rom");
  auto untyped = get(fmt::format("/api/ui/pub/fw/net?t={}&network=A:n1&rel_id={}", t_, rel_));
  ASSERT_EQ(untyped.data().as_array().size(), 1u) << "an empty type lists the devices that report none";
  // A:n3 has no report, so the scheduler's null data becomes an empty array.
  EXPECT_EQ(get(fmt::format("/api/ui/pub/fw/net?t={}&network=A:n3&rel_id={}", t_, rel_)).data(), boost::json::array());

  auto unknown = get(fmt::format("/api/ui/pub/fw/net?t={}&network=A:n1&rel_id=999999", t_));
  EXPECT_EQ(unknown.code(), 404);
  EXPECT_EQ(unknown.mesg(), "硬件版本不存在");
  // The property name comes from the part after the dot, so a release without a dot cannot be
  // compared and the request fails.
  std::int64_t bad = rowkit::InsertRow(*trov::db, "rel_fw", {{"prod", "nodot"}, {"rev", "1"}, {"src", "x"}, {"creator", "c"}});
  auto noDot = get(fmt::format("/api/ui/pub/fw/net?t={}&network=A:n1&rel_id={}", t_, bad));
  EXPECT_EQ(noDot.code(), 500);
  EXPECT_EQ(noDot.mesg(), "invalid firmware prod 'nodot'");
  EXPECT_EQ(get(fmt::format("/api/ui/pub/fw/net?t={}&network=A:none&rel_id={}", t_, rel_)).code(), 404);
}

TEST_F(Publishing, Rights) {
  const std::string c = customer();
  // The right is checked before the other parameters matter, so rel_id=1 gets 403 whether or not
  // such a release exists.
  for (const std::string& target : {std::string("/api/ui/pub/fw?t=") + c, "/api/ui/pub/fw/net?network=A:n1&rel_id=1&t=" + c,
                                    "/api/ui/pub/fw/upgrade?t=" + c, "/api/pub/fw?network=A:n1&t=" + c}) {
    auto r = get(target);
    EXPECT_EQ(r.code(), 403) << target;
    EXPECT_EQ(r.mesg(), "您无权发布版本") << target;
  }
  auto r = post("/api/ui/pub/fw", fmt::format("t={}&pub_status=single&hw_type=station&rel_id={}&netid=A:n1&serial=S", c, rel_));
  EXPECT_EQ(r.code(), 403);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_fw"), 0);
  EXPECT_EQ(get("/api/ui/pub/fw?t=" + systemToken()).code(), 200);
  // The system token passes the right check, as the GET before shows, but publishing also needs
  // the caller's account, and the refusal comes from there with its own text.
  auto sys = post("/api/ui/pub/fw",
                  fmt::format("t={}&pub_status=single&hw_type=station&rel_id={}&netid=A:n1&serial=S", systemToken(), rel_));
  EXPECT_EQ(sys.code(), 403);
  EXPECT_EQ(sys.mesg(), "'3333333333'账号不存在");
}

}  // namespace
