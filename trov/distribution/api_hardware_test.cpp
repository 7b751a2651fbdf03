// The firmware version registry over HTTP: packages placed in the upload store, registered,
// listed with their download links (fetched back through "/dl/"), annotated and deleted.
#include "trov/distribution/api_test_support.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <latch>
#include <thread>

namespace {

namespace fs = std::filesystem;
using trov_test::DistributionApis;

// Drives the registry through HTTP requests and checks three things after them: the reply, the
// rows in the database and the files in the store folder. Most tests place an upload with put() or
// package(), send it with registerFile() and then look at what was stored. SetUp() clears the
// state before each test, so row counts can be compared with fixed numbers. Two tests send the
// same registration from two threads to check that exactly one succeeds.
class Registry : public DistributionApis {
 protected:
  static void SetUpTestSuite() { start([](const restle::RouteTables& t) { trov::initApiHardWare(t); }); }
  void SetUp() override { clear(); }

  // Info-ZIP's archive <name> at the store's top level, of files (path, content).
  static void package(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    // The files are gathered in a folder of their own and zipped from inside it, so the entry
    // names start at the archive's root. The folder is removed afterwards, leaving only the
    // archive for the test.
    fs::path src = *store_ / "pkgsrc";
    for (const auto& [path, content] : files) put(fs::path("pkgsrc") / path, content);
    run(fmt::format("cd pkgsrc && zip -q -r ../{} .", name));
    fs::remove_all(src);
  }
  // The extra text replaces the default as a whole, so a caller that passes stype must repeat
  // vtype. It has to start with "&", which also ends the memo value, leaving "note".
  static Reply registerFile(const std::string& t, const std::string& file, const std::string& extra = "&vtype=0") {
    return post("/api/ui/hardware", fmt::format("t={}&file={}&memo=note{}", t, esc(file), extra));
  }
  // The body that "/dl/" answers for a download link.
  static Reply fetch(const std::string& link) {
    // Cuts the host off the link, leaving a path such as /dl/fw/station/rom/rom_1.2 that the test
    // server can answer.
    return get(link.substr(std::string("http://files.example").size()));
  }
};

TEST_F(Registry, RegisterListShowAndAnnotate) {
  const std::string t = admin();
  package("rom_1.2.zip", {{"a.bin", "A"}, {"sub/b.bin", "B"}});
  // The folder in front of the name must be ignored, as the package lies at the store's top level.
  auto r = registerFile(t, "some/folder/rom_1.2.zip", "&stype=station&vtype=0");
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.mesg(), "OK");
  // Processing an OTA package uses up the upload, unlike the camera file below, which stays.
  EXPECT_FALSE(fs::exists(*store_ / "rom_1.2.zip"));
  put("ruod_2.0", "camera fw");
  ASSERT_EQ(registerFile(t, "ruod_2.0", "&stype=camera&vtype=2").code(), 200);
  EXPECT_TRUE(fs::exists(*store_ / "ruod_2.0")) << "a flashing or SD file stays for the sweep";
  EXPECT_EQ(read(*store_ / "fw2/camera/ruod/ruod_2.0"), "camera fw");

  auto list = get("/api/ui/hardware?t=" + t);
  ASSERT_EQ(list.code(), 200) << list.body;
  const auto& data = list.data().as_object();
  // Two versions are registered, but a request without stype shows only the station one.
  EXPECT_EQ(data.at("total").as_int64(), 1);
  const auto& item = data.at("list").as_array().at(0).as_object();
  EXPECT_EQ(item.at("prod").as_string(), "rom");
  EXPECT_EQ(item.at("rev").as_string(), "1.2");
  EXPECT_EQ(item.at("memo").as_string(), "note");
  EXPECT_EQ(item.at("c_user").as_string(), "tester");
  EXPECT_EQ(item.at("vtype").as_string(), "OTA");
  EXPECT_FALSE(item.contains("src"));
  EXPECT_TRUE(item.at("created").is_int64());
  EXPECT_EQ(item.at("download").as_string(), "http://files.example/dl/fw/station/rom/rom_1.2");
  auto file = fetch(std::string(item.at("download").as_string()));
  ASSERT_EQ(file.status, 200);
  // The reply is written to a file because zipinfo reads an archive from disk.
  std::ofstream(*store_ / "fetched", std::ios::binary) << file.body;
  // The served archive is not the uploaded one: b.bin has left sub/ and lies beside a.bin under
  // rom/, inside an added top folder.
  EXPECT_EQ(run("zipinfo -1 fetched"), "c30028a6d2dd/\nc30028a6d2dd/rom/\nc30028a6d2dd/rom/a.bin\nc30028a6d2dd/rom/b.bin\n");

  auto camera = get("/api/ui/hardware?stype=camera&t=" + t);
  ASSERT_EQ(camera.data().at("total").as_int64(), 1);
  const auto& sd = camera.data().at("list").as_array().at(0).as_object();
  // The list turns vtype 2 into this label, as it turns 0 into "OTA".
  EXPECT_EQ(sd.at("vtype").as_string(), "SD卡");
  EXPECT_EQ(sd.at("download").as_string(), "http://files.example/dl/fw2/camera/ruod/ruod_2.0");
  EXPECT_EQ(fetch(std::string(sd.at("download").as_string())).body, "camera fw");

  const std::int64_t id = item.at("id").as_int64();
  auto detail = get(fmt::format("/api/ui/hardware?rel_id={}&t={}", id, t));
  ASSERT_EQ(detail.code(), 200);
  const auto& d = detail.data().as_object();
  // The single view gives the stored number as text, not the list's label.
  EXPECT_EQ(d.at("vtype").as_string(), "0");
  EXPECT_EQ(d.at("prod").as_string(), "rom");
  EXPECT_EQ(d.at("id").as_int64(), id);
  EXPECT_EQ(d.at("c_user").as_string(), "tester");

  // A POST with rel_id needs neither file nor vtype, since it only changes the note.
  EXPECT_EQ(post("/api/ui/hardware", fmt::format("t={}&rel_id={}&memo=changed", t, id)).code(), 200);
  EXPECT_EQ(get(fmt::format("/api/ui/hardware?rel_id={}&t={}", id, t)).data().at("memo").as_string(), "changed");
  // A note for a version that does not exist is answered the same way.
  EXPECT_EQ(post("/api/ui/hardware", fmt::format("t={}&rel_id=999999&memo=x", t)).code(), 200);
}

TEST_F(Registry, ListFilters) {
  const std::string t = admin();
  // A second account registers one of the three files, so the filters by user have something to
  // leave out.
  std::string other = token(kestlib::RoleDeveloper, 13900000009, "other");
  for (const char* name : {"ptt_1.0", "ptt_1.1", "rdt_2.0"}) put(name, name);
  ASSERT_EQ(registerFile(t, "ptt_1.0").code(), 200);
  ASSERT_EQ(registerFile(t, "ptt_1.1").code(), 200);
  ASSERT_EQ(registerFile(other, "rdt_2.0").code(), 200);
  // total counts all matches, not the items of a page, so "&limit=2&page=2" still expects 3. "%25"
  // is the URL form of "%" and turns an equality filter into a LIKE; "&prod=PTT" shows that case
  // is ignored.
  struct Case {
    const char* query;
    std::int64_t total;
  } cases[] = {
      {"", 3},
      {"&rev=1.", 2},
      {"&rev=2", 1},
      {"&prod=PTT", 2},
      {"&prod=p%25", 2},
      {"&user=13900000009", 1},
      {"&user=139%25", 1},
      {"&stype=camera", 0},
      {"&limit=2&page=2", 3},
  };
  for (const auto& c : cases) {
    auto r = get(fmt::format("/api/ui/hardware?t={}{}", t, c.query));
    ASSERT_EQ(r.code(), 200) << c.query << r.body;
    EXPECT_EQ(r.data().at("total").as_int64(), c.total) << c.query;
  }
  auto page = get(fmt::format("/api/ui/hardware?t={}&limit=2&page=2", t));
  // Of three versions, page 1 takes two and page 2 the last one. Page 5 lies past the end and
  // gives an empty list, not an error.
  EXPECT_EQ(page.data().at("list").as_array().size(), 1u);
  EXPECT_EQ(get(fmt::format("/api/ui/hardware?t={}&limit=2&page=5", t)).data().at("list").as_array().size(), 0u);
}

TEST_F(Registry, Refusals) {
  const std::string t = admin();
  // Really uploaded, so that the naming rule is the only reason left for its refusal.
  put("ruod_2.0.bin", "x");
  // A rom upload has to be an archive, whereas ptt files with plain text are accepted as vtype 0
  // in the other tests.
  put("rom_3.0", "not an archive");
  struct Case {
    const char* name;
    std::string form;
    int code;
    std::string mesg;
  };
  const Case cases[] = {
      {"gateway", "file=ptt_1.0&memo=m&vtype=0&stype=gateway", 400, "'gateway' 只支持基站(station)和红外相机(camera)"},
      {"no vtype", "file=ptt_1.0&memo=m", 400, "缺少参数vtype"},
      {"no memo", "file=ptt_1.0&vtype=0", 400, "调用参数错误"},
      {"naming rule", "file=ruod_2.0.bin&memo=m&vtype=2&stype=camera", 400, "'ruod_2.0.bin'无效的升级文件"},
      {"not uploaded", "file=ruod_2.1&memo=m&vtype=1&stype=camera", 400, "'ruod_2.1'未上传到服务器"},
      {"bad package", "file=rom_3.0&memo=m&vtype=0", 400, "'rom_3.0'未上传到服务器,文件格式有误"},
      {"package never uploaded", "file=ptt_4.zip&memo=m&vtype=0", 400, "'ptt_4.zip'未上传到服务器,文件格式有误"},
      // Names that are no plain file name never reach the store folder: a NUL would cut the
      // name at the system call, ".." would name the store's parent.
      {"NUL after an uploaded file", "file=ruod_2.0.bin%00&memo=m&vtype=2&stype=camera", 400,
       "'ruod_2.0.bin" + std::string(1, '\0') + "'无效的升级文件"},
      {"parent folder as package", "file=..&memo=m&vtype=0", 400, "'..'未上传到服务器,文件格式有误"},
      {"store folder as package", "file=.&memo=m&vtype=0", 400, "'.'未上传到服务器,文件格式有误"},
  };
  for (const auto& c : cases) {
    // Cases without stype run as "station", the argument's default.
    auto r = post("/api/ui/hardware", "t=" + t + "&" + c.form);
    EXPECT_EQ(r.code(), c.code) << c.name << r.body;
    EXPECT_EQ(r.mesg(), c.mesg) << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM rel_fw"), 0);
  EXPECT_FALSE(fs::exists(*store_ / "rom_3.0")) << "processing removes the package it refused";
  // The naming rule refuses before any file is touched, so this upload is still there, while the
  // refused package above is gone.
  EXPECT_TRUE(fs::exists(*store_ / "ruod_2.0.bin"));

  auto detail = get("/api/ui/hardware?rel_id=424242&t=" + t);
  EXPECT_EQ(detail.code(), 400);
  EXPECT_EQ(detail.mesg(), "无详情信息");
  auto put405 = call("PUT", "/api/ui/hardware?t=" + t);
  EXPECT_EQ(put405.code(), 405);
  EXPECT_EQ(put405.mesg(), "Method Not Allowed");
  EXPECT_EQ(call("PUT", "/api/ui/hardware?t=" + customer()).code(), 405) << "405 comes before the rights test";
}

// Firmware goes into folders that keep the modes their operator gave them (0755 here) under a
// umask of 022: existing folders are not opened to every local user, new ones get 0755.
TEST_F(Registry, StoredFirmwareLeavesTheFoldersModes) {
  const std::string t = admin();
  // The umask belongs to the whole process; the old value is kept so that it can be put back.
  const mode_t umask = ::umask(022);
  fs::create_directories(*store_ / "fw/station/rom");
  // Set explicitly on each level, the store folder included, so the starting modes do not depend
  // on how the folders came to be.
  for (const char* kept : {"", "fw", "fw/station", "fw/station/rom"}) fs::permissions(*store_ / kept, fs::perms(0755));
  package("rom_1.3.zip", {{"a.bin", "A"}});
  auto ota = registerFile(t, "rom_1.3.zip", "&stype=station&vtype=0");
  put("vuod_2.0", "flash");
  auto flash = registerFile(t, "vuod_2.0", "&stype=camera&vtype=1");
  ::umask(umask);
  // Checked only after the umask is restored, because a failing ASSERT returns at once and would
  // leave 022 in force for later tests.
  ASSERT_EQ(ota.code(), 200) << ota.body;
  ASSERT_EQ(flash.code(), 200) << flash.body;
  ASSERT_TRUE(fs::exists(*store_ / "fw1/camera/vuod/vuod_2.0"));
  // The first four folders existed before and must keep their mode. The fw1 ones are made by the
  // second registration, where 0777 less 022 gives 0755.
  for (const char* folder : {"", "fw", "fw/station", "fw/station/rom", "fw1", "fw1/camera", "fw1/camera/vuod"}) {
    EXPECT_EQ(modeOf(*store_ / folder), 0755) << "'" << folder << "'";
  }
}

TEST_F(Registry, ADuplicateIsRefusedAndTheFirstFileStays) {
  const std::string t = admin();
  put("ptt_1.0", "first");
  ASSERT_EQ(registerFile(t, "ptt_1.0").code(), 200);
  // The bytes are kept for comparison because an OTA file is stored packed, so they are not simply
  // "first".
  const std::string stored = read(*store_ / "fw/station/ptt/ptt_1.0");
  put("ptt_1.0", "second");
  auto again = registerFile(t, "ptt_1.0");
  EXPECT_EQ(again.code(), 400);
  EXPECT_EQ(again.mesg(), "当前版本已存在,不能重复上传版本:ptt_1.0");
  EXPECT_EQ(read(*store_ / "fw/station/ptt/ptt_1.0"), stored);
  EXPECT_EQ(read(*store_ / "ptt_1.0"), "second") << "nothing is processed for a duplicate";
  // The same name as another version type is a version of its own.
  EXPECT_EQ(registerFile(t, "ptt_1.0", "&vtype=1").code(), 200);
  // The upload that was refused as an OTA version is still usable, and vtype 1 stores it unpacked
  // under fw1.
  EXPECT_EQ(read(*store_ / "fw1/station/ptt/ptt_1.0"), "second");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rel_fw"), 2);
}

TEST_F(Registry, RightsAndAccounts) {
  put("ptt_1.0", "x");
  // A customer may read but not write; nothing changes.
  const std::string c = customer();
  EXPECT_EQ(get("/api/ui/hardware?t=" + c).code(), 200);
  for (const char* method : {"POST", "DELETE"}) {
    // The DELETE carries no rel_id and would otherwise get 400, so a 403 for it also shows that
    // rights are tested before the arguments.
    auto r = call(method, fmt::format("/api/ui/hardware?t={}&file=ptt_1.0&memo=m&vtype=0", c));
    EXPECT_EQ(r.code(), 403) << method;
    EXPECT_EQ(r.mesg(), "您无权管理固件版本") << method;
  }
  EXPECT_TRUE(fs::exists(*store_ / "ptt_1.0"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM rel_fw"), 0);

  // The system token passes the rights test, but registering needs an account.
  auto sys = registerFile(systemToken(), "ptt_1.0");
  EXPECT_EQ(sys.code(), 403);
  EXPECT_EQ(sys.mesg(), "'3333333333'账号不存在");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rel_fw"), 0);
  // A fresh file is used because the account is looked up after the file step, which has already
  // dealt with ptt_1.0.
  put("ptt_1.1", "x");
  std::string developer = token(kestlib::RoleDeveloper, 13900000003, "dev");
  EXPECT_EQ(registerFile(developer, "ptt_1.1").code(), 200);
}

TEST_F(Registry, DeleteRefusesAPublishedVersion) {
  const std::string t = admin();
  put("ptt_1.0", "x");
  put("ptt_1.1", "y");
  ASSERT_EQ(registerFile(t, "ptt_1.0").code(), 200);
  ASSERT_EQ(registerFile(t, "ptt_1.1").code(), 200);
  // count() returns the single integer a query yields, so it serves to read an id here.
  std::int64_t published = count("SELECT id FROM rel_fw WHERE rev='1.0'");
  std::int64_t free = count("SELECT id FROM rel_fw WHERE rev='1.1'");
  // Written straight into the table, since the suite registers only the hardware route and cannot
  // publish over HTTP.
  trov::db->Exec("INSERT INTO pub_fw (rel_id,hw_type,netid,creator) VALUES (?,'station','A:n','c')", published);
  // Gives the deletable version a dependent row, so that its removal along with the version can be
  // seen.
  trov::db->Exec("INSERT INTO rel_fw_bom (rel_id,bom) VALUES (?,'B1')", free);

  auto refused = call("DELETE", fmt::format("/api/ui/hardware?t={}&rel_id={}", t, published));
  EXPECT_EQ(refused.code(), 400);
  EXPECT_EQ(refused.mesg(), "抱歉当前版本已被设备关联,不能删除!");
  auto missing = call("DELETE", "/api/ui/hardware?t=" + t);
  EXPECT_EQ(missing.code(), 400);
  EXPECT_EQ(missing.mesg(), "缺少必要参数");
  auto done = call("DELETE", fmt::format("/api/ui/hardware?t={}&rel_id={}", t, free));
  EXPECT_EQ(done.code(), 200);
  EXPECT_EQ(done.mesg(), "ok");
  // The row that remains is the published version.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rel_fw"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rel_fw_bom"), 0);
  EXPECT_TRUE(fs::exists(*store_ / "fw/station/ptt/ptt_1.1")) << "the file stays";
  // Deleting an id that does not exist counts as done.
  EXPECT_EQ(call("DELETE", fmt::format("/api/ui/hardware?t={}&rel_id=999999", t)).mesg(), "ok");
}


TEST_F(Registry, TwoRegistrationsOfOnePackageAtOnceLeaveOneWholeArchive) {
  const std::string t = admin();
  std::vector<std::pair<std::string, std::string>> files;
  // A hundred files of 8 KiB, f000 to f099, give the processing enough work for the two requests
  // to overlap.
  for (int i = 0; i < 100; ++i) files.emplace_back(fmt::format("f{:03}", i), std::string(8192, static_cast<char>('a' + i % 26)));
  package("rom_7.zip", files);
  std::vector<int> codes(2);
  std::vector<std::thread> threads;
  // Each thread writes its own element of codes, so no lock is needed; the values are read only
  // after both joins.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { codes[i] = registerFile(t, "rom_7.zip").code(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 200), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rel_fw"), 1);
  run("unzip -tq fw/station/rom/rom_7 > /dev/null");
  std::string entries = run("zipinfo -1 fw/station/rom/rom_7");
  // The 100 files and two folder entries, the top folder and rom/, make 102 lines; a mixed or cut
  // archive would give another number.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), '\n'), 102);
}


// Two registrations of one version at once: the second is refused as a duplicate, never a 500
// or a refusal of a package the first one has just taken. The insert of each row is held back,
// so that the second request always comes while the first one is between its check and its
// commit.
TEST_F(Registry, TwoRegistrationsOfOneVersionAtOnceRefuseTheSecondAsADuplicate) {
  struct Case {
    const char* name;
    const char* file;
    const char* extra;
    const char* registered;  // where the version's file lies once registered
    bool packed;             // in a download archive
  };
  const Case cases[] = {
      {"OTA file", "ptt_3.0", "&stype=station&vtype=0", "fw/station/ptt/ptt_3.0", true},
      {"flashing file", "vuod_3.0", "&stype=camera&vtype=1", "fw1/camera/vuod/vuod_3.0", false},
  };
  // Removes a trigger left by a run that broke off, as creating it again would fail.
  trov::db->Exec("DROP TRIGGER IF EXISTS pause_rel_fw");
  // The pause of 0.3 seconds falls inside the inserting transaction, after the check for the row
  // and before the commit.
  trov::db->Exec("CREATE TRIGGER pause_rel_fw BEFORE INSERT ON rel_fw FOR EACH ROW DO SLEEP(0.3)");
  for (const auto& c : cases) {
    // Both cases run within one test, so SetUp() does not clear between them and the row count of
    // 1 would fail in the second.
    clear();
    const std::string t = admin();
    put(c.file, "the package");
    std::vector<Reply> replies(2);
    // A latch works only once, so each case gets a new one. It lets both threads go when the
    // second arrives.
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        replies[i] = registerFile(t, c.file, c.extra);
      });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::string> outcomes;
    for (const auto& r : replies) outcomes.push_back(fmt::format("{} {}", r.code(), r.mesg()));
    // Either thread may win, so the outcomes are sorted; "200 OK" comes before the text starting
    // with "400".
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_THAT(outcomes, testing::ElementsAre("200 OK", fmt::format("400 当前版本已存在,不能重复上传版本:{}", c.file)))
        << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM rel_fw"), 1) << c.name;
    // An OTA file is read out of its archive, a flashing file directly; both must hold the
    // uploaded content.
    EXPECT_EQ(c.packed ? run(fmt::format("unzip -p {}", c.registered)) : read(*store_ / c.registered), "the package")
        << c.name;
  }
  // The loop uses EXPECT and not ASSERT, so a failed check does not skip this line and leave later
  // inserts slowed.
  trov::db->Exec("DROP TRIGGER IF EXISTS pause_rel_fw");
}

}  // namespace
