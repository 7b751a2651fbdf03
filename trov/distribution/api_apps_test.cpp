// App releases, their publications and the public update check, with packages in a real upload
// store.
#include "trov/distribution/api_test_support.h"

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using trov_test::DistributionApis;

// Registers the release, publication and update check handlers once for the suite and calls
// clear() before each test. Several tests count whole tables, so they rely on no rows being left
// over from another test.
class Apps : public DistributionApis {
 protected:
  static void SetUpTestSuite() {
    start([](const restle::RouteTables& t) {
      trov::initApiAppRelease(t);
      trov::initApiAppPublish(t);
      trov::initApiUpdSw(t);
    });
  }
  void SetUp() override { clear(); }

  // The file name is escaped here because the tests pass slashes and a NUL in it. `extra` is
  // appended as it stands, so it has to start with "&" and be encoded already.
  static Reply release(const std::string& t, const std::string& prod, const std::string& file,
                       const std::string& extra = "") {
    return post("/api/ui/app/rel", fmt::format("t={}&prod={}&file={}{}", t, prod, esc(file), extra));
  }
  static Reply publish(const std::string& t, const std::string& prod, int rev, const std::string& extra = "") {
    return post("/api/ui/app/pub", fmt::format("t={}&prod={}&rev={}{}", t, prod, rev, extra));
  }
  static Reply check(const std::string& query) { return get("/api/upd/sw?" + query); }
  // The versions that the listing of `prod` answers, in its order.
  static std::vector<std::string> listed(const std::string& t, const std::string& prod) {
    auto r = get(fmt::format("/api/ui/app/rel?t={}&prod={}", t, prod));
    EXPECT_EQ(r.code(), 200) << r.body;
    std::vector<std::string> revs;
    // Reading the version as a string also pins its type: as_string raises if the listing answers
    // a number.
    for (const auto& item : r.data().as_array()) revs.emplace_back(item.at("rev").as_string());
    return revs;
  }
};

// Follows one version through three registrations: a first one with a memo, one by another account
// without a memo, and one with an empty memo. Only the memo may change after the first.
TEST_F(Apps, RegistrationUsesTheStoredCodeAndUpsertsTheMemo) {
  const std::string t = admin();
  put("kestx_12.1.0.apk", "android");
  // Asks with an upper-case code and folders in the file name; neither may reach the stored path.
  auto r = release(t, "KESTX", "x/y/kestx_12.1.0.apk", "&memo=first");
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(read(*store_ / "app/kestx/kestx_12.1.0.apk"), "android");
  // The package is moved from the store's root into the product's folder, not copied.
  EXPECT_FALSE(fs::exists(*store_ / "kestx_12.1.0.apk"));

  auto list = get("/api/ui/app/rel?prod=kestx&t=" + t);
  ASSERT_EQ(list.data().as_array().size(), 1u);
  const auto& item = list.data().as_array().at(0).as_object();
  // Only the leading number of 12.1.0 is the version, so packages 12.1.0 and 12.9.9 stand for the
  // same release.
  EXPECT_EQ(item.at("rev").as_string(), "12");
  EXPECT_EQ(item.at("memo").as_string(), "first");
  EXPECT_EQ(item.at("user").as_string(), "tester");
  EXPECT_EQ(item.at("url").as_string(), "http://files.example/dl/app/kestx/kestx_12.1.0.apk");
  EXPECT_TRUE(item.at("created").is_int64());
  EXPECT_EQ(get("/dl/app/kestx/kestx_12.1.0.apk").body, "android");

  // Again without memo: the row keeps its memo, source and creator; with an empty memo it empties.
  token(kestlib::RoleDeveloper, 13900000004, "dev");
  std::string dev = token(kestlib::RoleDeveloper, 13900000004, "dev");
  put("kestx_12.9.9.apk", "other");
  ASSERT_EQ(release(dev, "kestx", "kestx_12.9.9.apk").code(), 200);
  // 12.9.9 is version 12 again, so it meets the existing row. The row still names the first
  // package and the first creator.
  auto row = rowkit::FetchRows(trov::db->Query("SELECT src,creator,memo FROM rel_sw WHERE prod='kestx' AND rev=12"));
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].Str("src"), "kestx_12.1.0.apk");
  EXPECT_EQ(row[0].Str("creator"), identOf(trov_test::kAdminLogin));
  EXPECT_EQ(row[0].Str("memo"), "first");
  ASSERT_EQ(release(t, "kestx", "kestx_12.1.0.apk", "&memo=").code(), 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rel_sw WHERE memo=''"), 1);

  // A source with a scheme is answered as it is.
  trov::db->Exec("INSERT INTO rel_sw (prod,rev,src,creator) VALUES ('kestx',13,'https://cdn.example/k.apk','c')");
  auto links = get("/api/ui/app/rel?prod=kestx&t=" + t);
  EXPECT_EQ(links.data().as_array().at(0).at("url").as_string(), "https://cdn.example/k.apk");
}

// An app's package folder and the store keep their modes under a umask of 022: an existing
// folder stays 0755, a new one is made 0755.
TEST_F(Apps, StoredPackagesLeaveTheFoldersModes) {
  const std::string t = admin();
  // The umask belongs to the whole process. It is put back before the first assertion, since a
  // failing ASSERT leaves the test at once and would carry it into later tests.
  const mode_t umask = ::umask(022);
  fs::create_directories(*store_ / "app/kestx");
  // The empty name stands for the store itself. The modes are set explicitly so that the test does
  // not depend on how the folders were made.
  for (const char* kept : {"", "app", "app/kestx"}) fs::permissions(*store_ / kept, fs::perms(0755));
  put("kestx_3.0.0.apk", "android");
  put("orbitdesk_1.0.0.exe", "desktop");
  auto kept = release(t, "kestx", "kestx_3.0.0.apk");
  // No folder exists for this product yet, so this registration covers the making of one, while
  // the one before covers an existing folder.
  auto fresh = release(t, "orbitdesk", "orbitdesk_1.0.0.exe");
  ::umask(umask);
  ASSERT_EQ(kept.code(), 200) << kept.body;
  ASSERT_EQ(fresh.code(), 200) << fresh.body;
  ASSERT_TRUE(fs::exists(*store_ / "app/orbitdesk/orbitdesk_1.0.0.exe"));
  for (const char* folder : {"", "app", "app/kestx", "app/orbitdesk"}) {
    EXPECT_EQ(modeOf(*store_ / folder), 0755) << "'" << folder << "'";
  }
}

TEST_F(Apps, RegistrationRefusals) {
  const std::string t = admin();
  put("kestx_1.apk", "x");
  put("kestx_2.1.0.zip", "x");
  put("orbitdesk_3.1.0.exe", "x");
  // Lies where a name cut at its NUL would lead, so the NUL case would find an upload if the name
  // were passed on to the file system.
  put("kestx_5.0.0", "x");
  // Joined from parts because a C string literal converted on its own would end at the NUL.
  const std::string nulName = std::string("kestx_5.0.0") + '\0' + ".apk";
  // 10 bytes of prefix, 242 letters and 4 bytes of suffix make 256, one more than the 255 bytes
  // that common file systems allow for a name.
  const std::string longName = "kestx_6.0." + std::string(242, 'a') + ".apk";
  struct Case {
    const char* name;
    std::string prod;
    std::string file;
    int code;
    std::string mesg;
  };
  const Case cases[] = {
      {"undefined product", "nosuch", "nosuch_1.0.0.apk", 400, "产品码'nosuch'未定义"},
      {"one dot", "kestx", "kestx_1.apk", 400, "'kestx_1.apk'不是合法的文件名"},
      {"other type", "kestx", "kestx_2.1.0.zip", 400, "'kestx_2.1.0.zip'不是合法的文件名"},
      {"other product's name", "kestx", "orbitdesk_3.1.0.exe", 400, "'orbitdesk_3.1.0.exe'不是合法的文件名"},
      {"a longer code", "kestx", "kestxx_3.1.0.apk", 400, "'kestxx_3.1.0.apk'不是合法的文件名"},
      {"version out of range", "kestx", "kestx_99999999999.1.0.apk", 400, "'kestx_99999999999.1.0.apk'不是合法的文件名"},
      {"not uploaded", "kestx", "kestx_4.0.0.apk", 400, "'kestx_4.0.0.apk'未上传到服务器"},
      // The file systems would cut the first at its NUL (to an upload that lies there) and refuse
      // the second as too long.
      {"a NUL", "kestx", nulName, 400, "'" + nulName + "'不是合法的文件名"},
      {"256 bytes", "kestx", longName, 400, "'" + longName + "'不是合法的文件名"},
  };
  for (const auto& c : cases) {
    auto r = release(t, c.prod, c.file);
    EXPECT_EQ(r.code(), c.code) << c.name << r.body;
    EXPECT_EQ(r.mesg(), c.mesg) << c.name;
  }
  // None of the refusals may have left a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rel_sw"), 0);
  // The package refused under another product's code is still in place and registers under its
  // own, here asked for in upper case.
  EXPECT_EQ(release(t, "ORBITDESK", "orbitdesk_3.1.0.exe").code(), 200);
  EXPECT_TRUE(fs::exists(*store_ / "app/orbitdesk/orbitdesk_3.1.0.exe"));

  auto refused = release(customer(), "kestx", "kestx_1.0.0.apk");
  EXPECT_EQ(refused.code(), 403);
  EXPECT_EQ(refused.mesg(), "您无权管理APP版本");
  EXPECT_EQ(get("/api/ui/app/rel?prod=kestx&t=" + customer()).code(), 403);
  // The customer lacks the right as well, so 405 instead of 403 shows that the method is tested
  // first.
  auto put405 = call("PUT", "/api/ui/app/rel?prod=kestx&t=" + customer());
  EXPECT_EQ(put405.code(), 405);
  EXPECT_EQ(put405.mesg(), "Method Not Allowed");
  // A valid upload, so that the request of the system token gets past the file checks and fails on
  // the account alone.
  put("kestx_5.0.0.apk", "x");
  auto sys = release(systemToken(), "kestx", "kestx_5.0.0.apk");
  EXPECT_EQ(sys.code(), 403) << "the system token passes the rights test but has no account";
  EXPECT_EQ(sys.mesg(), "'3333333333'账号不存在");
}

TEST_F(Apps, TheListingKeepsTheTenHighestVersions) {
  const std::string t = admin();
  for (int rev = 1; rev <= 12; ++rev) {
    // Written directly, with twelve versions against the ten that the listing keeps.
    trov::db->Exec("INSERT INTO rel_sw (prod,rev,src,creator) VALUES ('camwatch',?,?,'c')", rev,
                   fmt::format("camwatch_{}.0.0.apk", rev));
    put(fmt::format("app/camwatch/camwatch_{}.0.0.apk", rev), "x");
  }
  // The order is numeric: sorted as text, "9" would come before "12".
  EXPECT_EQ(listed(t, "camwatch"), (std::vector<std::string>{"12", "11", "10", "9", "8", "7", "6", "5", "4", "3"}));
  // The listing just read has itself deleted the rows of versions 1 and 2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rel_sw"), 10);
  EXPECT_EQ(count("SELECT MIN(rev) FROM rel_sw"), 3);
  EXPECT_TRUE(fs::exists(*store_ / "app/camwatch/camwatch_1.0.0.apk")) << "the dropped versions' files stay";
  // A product without releases answers an empty list, not an error.
  EXPECT_EQ(listed(t, "mfg"), std::vector<std::string>{});
}

// A published version can't be deleted. Once it is withdrawn, the row goes together with those
// files in the product's folder that are Android packages of exactly this version.
TEST_F(Apps, DeleteRemovesTheAndroidPackagesOfAnUnpublishedVersion) {
  const std::string t = admin();
  for (const char* name : {"kestx_7.1.0.apk", "kestx_7.2.apk", "kestx_7.1.0.exe", "kestx_70.1.0.apk", "kestx_7.apk"}) {
    put(fs::path("app/kestx") / name, "x");
  }
  trov::db->Exec("INSERT INTO rel_sw (prod,rev,src,creator) VALUES ('kestx',7,'kestx_7.1.0.apk','c')");
  trov::db->Exec("INSERT INTO pub_sw (prod,rev,creator) VALUES ('kestx',7,'c')");
  // The refusal comes before any deletion, so the package must still be there afterwards.
  auto refused = call("DELETE", "/api/ui/app/rel?prod=kestx&rev=7&t=" + t);
  EXPECT_EQ(refused.code(), 403);
  EXPECT_EQ(refused.mesg(), "该产品版本仍处于发布状态，请先删除发布");
  EXPECT_TRUE(fs::exists(*store_ / "app/kestx/kestx_7.1.0.apk"));

  trov::db->Exec("DELETE FROM pub_sw");
  // The upper-case code must reach both the row and the folder, which are spelled in lower case.
  auto done = call("DELETE", "/api/ui/app/rel?prod=KESTX&rev=7&t=" + t);
  EXPECT_EQ(done.code(), 200);
  EXPECT_EQ(done.mesg(), "删除1个版本");
  // Only names with "kestx_7.", a further part and ".apk" go. The others differ in one point each:
  // the type, version 70 instead of 7, or no second part after the version.
  struct Case {
    const char* name;
    bool stays;
  } cases[] = {{"kestx_7.1.0.apk", false}, {"kestx_7.2.apk", false}, {"kestx_7.1.0.exe", true},
               {"kestx_70.1.0.apk", true}, {"kestx_7.apk", true}};
  for (const auto& c : cases) EXPECT_EQ(fs::exists(*store_ / "app/kestx" / c.name), c.stays) << c.name;
  // Deleting a version that is already gone succeeds and reports zero rows.
  EXPECT_EQ(call("DELETE", "/api/ui/app/rel?prod=kestx&rev=7&t=" + t).mesg(), "删除0个版本");
  // A code that is no plain name removes nothing; wildcards stand for themselves.
  put("app/kestx/kestx_8.0.0.apk", "x");
  // Version 8 has a package but no row. Were ".." or "*" taken as a path or a pattern, the package
  // could disappear although no row matches.
  EXPECT_EQ(call("DELETE", "/api/ui/app/rel?prod=..&rev=8&t=" + t).mesg(), "删除0个版本");
  EXPECT_EQ(call("DELETE", "/api/ui/app/rel?prod=kest*&rev=8&t=" + t).mesg(), "删除0个版本");
  EXPECT_TRUE(fs::exists(*store_ / "app/kestx/kestx_8.0.0.apk"));
}

TEST_F(Apps, PublicationsAndOptions) {
  const std::string t = admin();
  // Nothing is released yet, so the options are null.
  EXPECT_TRUE(get("/api/ui/app/pub?opts=1&t=" + t).data().is_null());
  // "gone" has no product definition and must therefore be missing from the options below.
  for (auto [prod, rev] : {std::pair{"kestx", 11}, {"kestx", 12}, {"orbitdesk", 3}, {"gone", 1}}) {
    trov::db->Exec("INSERT INTO rel_sw (prod,rev,src,creator) VALUES (?,?,?,'c')", prod, rev, fmt::format("{}_{}.0.apk", prod, rev));
  }
  // Here `opts` has no value at all; its presence is enough to turn it on.
  auto opts = get("/api/ui/app/pub?opts&t=" + t);
  ASSERT_EQ(opts.code(), 200);
  boost::json::value expected = boost::json::parse(
      R"([{"name":"网络管理","prod":"kestx","revs":[12,11]},{"name":"调度台","prod":"orbitdesk","revs":[3]}])");
  EXPECT_EQ(opts.data(), expected) << opts.body;

  // Version 10 was never released, so it can be neither published nor withdrawn.
  auto missing = publish(t, "kestx", 10);
  EXPECT_EQ(missing.code(), 400);
  EXPECT_EQ(missing.mesg(), "产品标识'kestx'或版本号'10'非法");
  auto withdrawMissing = call("DELETE", "/api/ui/app/pub?prod=kestx&rev=10&t=" + t);
  EXPECT_EQ(withdrawMissing.code(), 400);
  EXPECT_EQ(withdrawMissing.mesg(), "产品标识(kestx)或版本号(10)非法");

  ASSERT_EQ(publish(t, "kestx", 12, "&memo=hello&forced=true").code(), 200);
  std::string other = token(kestlib::RoleManager, 13900000007, "mgr");
  // Publishes the same version again from another account without memo or forced: still one row,
  // both values kept, and only the creator changes.
  ASSERT_EQ(publish(other, "kestx", 12).code(), 200);
  auto row = rowkit::FetchRows(trov::db->Query("SELECT memo,forced,creator,cli_id FROM pub_sw"));
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].Str("memo"), "hello");
  EXPECT_EQ(row[0].Int("forced"), 1);
  EXPECT_EQ(row[0].Str("creator"), identOf(13900000007));
  EXPECT_EQ(row[0].Str("cli_id"), "");
  // A false value that is given differs from one left out: it is written and clears the flag.
  ASSERT_EQ(publish(other, "kestx", 12, "&forced=0").code(), 200);
  EXPECT_EQ(count("SELECT forced FROM pub_sw"), 0);
  ASSERT_EQ(publish(t, "orbitdesk", 3).code(), 200);

  auto list = get("/api/ui/app/pub?t=" + t + "&prod=kestx");
  ASSERT_EQ(list.code(), 200) << list.body;
  EXPECT_EQ(list.data().at("total").as_int64(), 1);
  const auto& item = list.data().at("list").as_array().at(0).as_object();
  EXPECT_EQ(item.at("name").as_string(), "网络管理");
  EXPECT_EQ(item.at("rev").as_int64(), 12);
  EXPECT_EQ(item.at("forced").as_int64(), 0);
  EXPECT_EQ(item.at("memo").as_string(), "hello");
  EXPECT_EQ(item.at("user").as_string(), "mgr");
  EXPECT_TRUE(item.at("updated").is_int64());
  // Without a filter both publications count; the next request narrows them by version alone.
  EXPECT_EQ(get("/api/ui/app/pub?t=" + t).data().at("total").as_int64(), 2);
  EXPECT_EQ(get("/api/ui/app/pub?rev=3&t=" + t).data().at("total").as_int64(), 1);

  // Rights: a customer lists but neither publishes nor withdraws; the system token has no account.
  const std::string c = customer();
  EXPECT_EQ(get("/api/ui/app/pub?t=" + c).code(), 200);
  EXPECT_EQ(publish(c, "kestx", 11).mesg(), "您无权发布版本");
  EXPECT_EQ(call("DELETE", "/api/ui/app/pub?prod=kestx&rev=12&t=" + c).code(), 403);
  // Version 11 is released, so the refusal can only come from the missing account.
  auto sys = publish(systemToken(), "kestx", 11);
  EXPECT_EQ(sys.code(), 403);
  EXPECT_EQ(sys.mesg(), "账号不存在");
  EXPECT_EQ(call("PUT", "/api/ui/app/pub?t=" + c).code(), 405);
  // The refused requests have neither added nor removed a publication.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_sw"), 2);

  // Adds a publication for one client, while the request below names only product and version and
  // must remove both rows.
  trov::db->Exec("INSERT INTO pub_sw (prod,rev,cli_id,creator) VALUES ('kestx',12,'cli-9','c')");
  ASSERT_EQ(call("DELETE", "/api/ui/app/pub?prod=kestx&rev=12&t=" + t).code(), 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_sw WHERE prod='kestx'"), 0) << "every client's publication goes";
}

// Versions 11 and 12 are published to everyone and 13 only to the client "beta". Each query names
// a current version and expects the highest newer one that its client may have.
TEST_F(Apps, TheUpdateCheck) {
  for (int rev : {11, 12}) {
    // Version 11 gets a NULL memo and version 12 a text, so both forms of the answer can be
    // checked.
    trov::db->Exec("INSERT INTO rel_sw (prod,rev,src,creator,memo) VALUES ('kestx',?,?,'c',?)", rev,
                   fmt::format("kestx_{}.0.0.apk", rev), rev == 12 ? rowkit::Value("new") : rowkit::Value());
    trov::db->Exec("INSERT INTO pub_sw (prod,rev,forced,creator) VALUES ('kestx',?,1,'c')", rev);
  }
  trov::db->Exec("INSERT INTO rel_sw (prod,rev,src,creator) VALUES ('kestx',13,'kestx_13.0.0.apk','c')");
  trov::db->Exec("INSERT INTO pub_sw (prod,rev,cli_id,creator) VALUES ('kestx',13,'beta','c')");
  // Only the number before the first dot is compared: 11.7 is older than 12, while 12.0 is not. A
  // plus sign and leading zeros are accepted; a missing number, a minus sign, letters and
  // hexadecimal are refused.
  struct Case {
    const char* query;
    int code;
    std::string rev;  // of a 200, else the mesg
  } cases[] = {
      {"cur_ver=11.7", 200, "12"},
      {"cur_ver=12.0", 404, "没有更新"},
      {"cur_ver=%2B11", 200, "12"},
      {"cur_ver=010", 200, "12"},
      {"cur_ver=12&cli_id=beta", 200, "13"},
      {"cur_ver=12&cli_id=other", 404, "没有更新"},
      {"cur_ver=.5", 400, "'.5'不是合法的版本号"},
      {"cur_ver=abc", 400, "'abc'不是合法的版本号"},
      {"cur_ver=1a.2", 400, "'1a.2'不是合法的版本号"},
      {"cur_ver=-1", 400, "'-1'不是合法的版本号"},
      {"cur_ver=0x10", 400, "'0x10'不是合法的版本号"},
      {"cur_ver=", 400, "''不是合法的版本号"},
  };
  for (const auto& c : cases) {
    auto r = check(std::string("product=kestx&") + c.query);
    EXPECT_EQ(r.code(), c.code) << c.query << r.body;
    if (r.code() == 200) {
      EXPECT_EQ(r.data().at("rev").as_string(), c.rev) << c.query;
    } else {
      EXPECT_EQ(r.mesg(), c.rev) << c.query;
    }
  }
  auto newest = check("product=kestx&cur_ver=11.7");
  boost::json::value expected = boost::json::parse(
      R"({"forced":"1","memo":"new","rev":"12","src":"http://files.example/dl/app/kestx/kestx_12.0.0.apk"})");
  // Version and flag are expected as strings. Comparing JSON values ignores the order of the
  // members in an object.
  EXPECT_EQ(newest.data(), expected);
  EXPECT_EQ(newest.headers.get("Access-Control-Allow-Origin"), "") << "no CORS";
  EXPECT_EQ(check("product=kestx").code(), 400);

  // The presence of `download` decides, not its value: even "false" is answered with a redirect to
  // the package.
  for (const char* download : {"download", "download=false", "download=1"}) {
    auto r = check(std::string("product=kestx&cur_ver=11&") + download);
    EXPECT_EQ(r.status, 302) << download;
    EXPECT_EQ(r.location, "http://files.example/dl/app/kestx/kestx_12.0.0.apk") << download;
  }
  // A release whose row the listing dropped is no longer offered.
  trov::db->Exec("DELETE FROM rel_sw WHERE rev=12");
  // The publication of version 12 is still there, but its release row is gone. A client at 11
  // finds nothing newer, while one at 10 is offered version 11, whose memo is null.
  EXPECT_EQ(check("product=kestx&cur_ver=11").code(), 404);
  EXPECT_TRUE(check("product=kestx&cur_ver=10").data().at("memo").is_null());
}

}  // namespace
