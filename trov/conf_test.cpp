/*
 * Writes small YAML files into a temporary directory tree, runs loadConfig on them and compares
 * the resulting global `cfg`, the error text and the standard error output with exact
 * expectations. Most tests go through the fixture's load(), which writes the file, captures
 * standard error around the call and turns the returned exception into a string, so that an empty
 * string stands for success. Expectations on `cfg` must follow the load they belong to, because
 * the record is shared by the whole process and the next load overwrites it. The hooks into other
 * modules are left empty except near the end, where Recorder stands in for them and notes the
 * order of the calls.
 */
#include "trov/conf.h"

#include "platform/encoding/hex.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace trov {
namespace {

namespace fs = std::filesystem;

// Made of 32 hexadecimal digits, which decode to the 16 bytes that the initTokenKey hook takes.
// The refusal table below uses 30 and 34 digits, one byte less and one byte more.
constexpr const char* kSeed = "00112233445566778899aabbccddeeff";

// The smallest file that loads: the token key and the two upload directories.
std::string minimal(const std::string& extra = "") {
  return std::string("token_seed: ") + kSeed + "\nupload_cfg:\n  queue: queue\n  store: store\n" + extra;
}

// The smallest file with further upload settings, e.g. "limit: 1000".
std::string minimalUpload(const std::string& settings) {
  return std::string("token_seed: ") + kSeed + "\nupload_cfg:\n  queue: queue\n  store: store\n  " + settings + "\n";
}

// Turns the result of loadConfig into a string that tables can compare. A null pointer gives the
// empty text, so "" means that loading succeeded.
std::string errorText(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    // An exception_ptr gives no access to the object it holds; rethrowing is the way to reach its
    // message. The second handler is needed because the pointer may hold a value that does not
    // derive from std::exception, such as the int thrown by one of the hooks below.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "(not an exception)";
  }
}

// Each test gets its own directory tree; the configuration file lies at <root>/srv/conf.
class Conf : public ::testing::Test {
 protected:
  // Builds the tree two levels deep so that tests can step out of the configuration directory with
  // "../" and "../../" and still land inside the part that TearDown removes.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trov-conf-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of
    // `pattern`, and root_ can be taken from the string only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    conf_ = root_ / "srv" / "conf";
    fs::create_directories(conf_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Puts `content` into the configuration directory, replacing an earlier file of the same name,
  // and returns the full path. Tests that load several times in a row rely on this replacement.
  std::string write(const std::string& content, const std::string& name = "service.yaml") {
    auto path = conf_ / name;
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file. The content is thus complete on disk before the path is handed to
    // loadConfig.
    std::ofstream(path) << content;
    return path.string();
  }

  // Loads `content` from <root>/srv/conf/service.yaml; the error text, empty on success. The
  // record that a failure logs on standard error is kept in `logged_`.
  std::string load(const std::string& content, const LoadHooks& hooks = {}) {
    // The file is written before the capture starts, so that logged_ holds only what appears
    // during loadConfig. GoogleTest allows one capture of standard error at a time; a test that
    // captures by itself must therefore call loadConfig directly and not this helper.
    std::string path = write(content);
    ::testing::internal::CaptureStderr();
    auto error = loadConfig(path, hooks);
    logged_ = ::testing::internal::GetCapturedStderr();
    return errorText(error);
  }

  // Joins without cleaning, so the argument should already be in the form that is expected from
  // the loader. An absolute argument would replace root_ completely, as the path operator defines.
  std::string under(const std::string& relative) const { return (root_ / relative).string(); }

  fs::path root_;
  fs::path conf_;
  // Overwritten by each load(); it describes the latest call only.
  std::string logged_;
};

// Checks the record field by field after a file with nothing but the required keys. It pins the
// values that loading puts in place of the zeros and empty strings of a fresh record, such as port
// 6482 and an upload limit of 1048576 bytes.
TEST_F(Conf, MinimalFileGivesEveryDefault) {
  ASSERT_EQ(load(minimal()), "");
  EXPECT_EQ(cfg.Port, 6482);
  EXPECT_EQ(cfg.DBHost, "");
  EXPECT_EQ(cfg.DBPass, "");
  EXPECT_TRUE(cfg.IDMgr.empty());
  EXPECT_TRUE(cfg.CIDR.empty());
  // With no CIDR entry in the file the set still holds the two loopback networks. They come first,
  // so configured entries start at index 2 in the later tests.
  ASSERT_EQ(cfg.cidrs.networks().size(), 2u);
  EXPECT_EQ(cfg.cidrs.networks()[0].text(), "127.0.0.0/8");
  EXPECT_EQ(cfg.cidrs.networks()[1].text(), "::1/128");
  EXPECT_TRUE(cfg.KestAlloc.empty());
  // The member initialiser of CORS is false; the true seen here is put there by loading.
  EXPECT_TRUE(cfg.Upload.CORS);
  EXPECT_EQ(cfg.Upload.Limit, 1048576);
  EXPECT_EQ(cfg.Upload.Queue, under("srv/conf/queue"));
  EXPECT_EQ(cfg.Upload.Store, under("srv/conf/store"));
  // Both upload directories were absent before the call, so finding them here shows that loading
  // created them. The cache path, checked below, is only computed.
  EXPECT_TRUE(fs::is_directory(cfg.Upload.Queue));
  EXPECT_TRUE(fs::is_directory(cfg.Upload.Store));
  EXPECT_EQ(cfg.Dnload, "");
  EXPECT_EQ(cfg.CachePath, under("srv/conf/cache"));
  EXPECT_FALSE(fs::exists(cfg.CachePath)) << "the cache path is not created";
  EXPECT_FALSE(cfg.Logging.Debug);
  EXPECT_FALSE(cfg.Logging.Trace);
  EXPECT_EQ(cfg.Logging.Path, under("srv/conf/logs"));
  EXPECT_EQ(cfg.Logging.Split, 0);
  EXPECT_EQ(cfg.Logging.Keep, 0);
  EXPECT_TRUE(cfg.GUICfgs.empty());
  EXPECT_EQ(cfg.file, under("srv/conf/service.yaml"));
  EXPECT_EQ(cfg.MsgUrl, "");
  EXPECT_EQ(cfg.MsgKey, "");
  EXPECT_EQ(cfg.MsgSign, "");
  EXPECT_EQ(cfg.DevAuth, "");
  EXPECT_TRUE(cfg.WxOAuth.empty());
  EXPECT_EQ(cfg.WxUrl, "");
  EXPECT_EQ(cfg.MobAppKey, "");
  EXPECT_EQ(cfg.MobSecret, "");
  EXPECT_EQ(cfg.MobUrl, "");
  EXPECT_EQ(cfg.MobIV, "");
  EXPECT_TRUE(cfg.DemoUsers.empty());
  EXPECT_FALSE(cfg.AvatarAllowLoopback);
  EXPECT_EQ(cfg.S3Storage.Key, "");
  EXPECT_EQ(cfg.S3Storage.Secret, "");
  EXPECT_EQ(cfg.S3Storage.EndPoint, "");
  EXPECT_EQ(cfg.S3Storage.Region, "");
  EXPECT_EQ(cfg.S3Storage.Bucket, "");
  EXPECT_EQ(cfg.S3Storage.CryptKey, "");
  EXPECT_EQ(cfg.cryptKey, "");
  EXPECT_EQ(cfg.TokenSeed, kSeed);
  EXPECT_EQ(cfg.s3, nullptr);
}

// Gives each setting a value that differs from its default where that is possible, so that a key
// that is not read or lands in the wrong field shows up as a mismatch.
TEST_F(Conf, EveryKeyIsRead) {
  ASSERT_EQ(load(R"(
port: 8080
db_host: 127.0.0.2
db_pass: "p@ss: word"
id_mgr:
  0: key-zero
  255: key-accounts
cidr: [10.0.0.0/8, "fd00::/8"]
kest_alloc:
  A: [[1, 100]]
upload_cfg: {cors: false, limit: 2000000, queue: q, store: st}
dnload_pfx: https://dl.example.com
cache_path: /var/cache/trov
logging: {debug: true, trace: true, path: /var/log/trov, split: 4096, keep: 3}
gui:
  - lib_path: web/one
    hosts: [a.example.com, b.example.com]
  - lib_path: /srv/web/two
msg_url: https://sms.example.com/send
msg_key: mkey
msg_sign: msign
dev_auth: "123456"
wx_oauth: {wx01: secret01}
wx_url: https://wx.example.com
mob_appkey: appkey
mob_secret: appsecret
mob_url: http://mob.example.com
mob_iv: 0001020304050607
demo_users: [13800000000, 18446744073709551615]
avatar_allow_loopback: true
s3_store: {key: AK, secret: SK, end_point: http://127.0.0.1:4568, region: us-east-1, bucket: docs,
           crypt_key: 000102030405060708090A0B0C0D0E0F}
token_seed: 00112233445566778899AABBCCDDEEFF
)"),
            "");
  // The expectations also cover the ends of the integer ranges: slots 0 and 255 for the 8-bit keys
  // of id_mgr, and 18446744073709551615, the largest 64-bit unsigned number, in demo_users.
  EXPECT_EQ(cfg.Port, 8080);
  EXPECT_EQ(cfg.DBHost, "127.0.0.2");
  // The password has to be quoted in the file because a colon followed by a space would otherwise
  // be read as a map separator.
  EXPECT_EQ(cfg.DBPass, "p@ss: word");
  EXPECT_EQ(cfg.IDMgr, (std::map<std::uint8_t, std::string>{{0, "key-zero"}, {255, "key-accounts"}}));
  EXPECT_EQ(cfg.CIDR, (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));
  ASSERT_EQ(cfg.cidrs.networks().size(), 4u);
  EXPECT_EQ(cfg.cidrs.networks()[2].text(), "10.0.0.0/8");
  EXPECT_EQ(cfg.cidrs.networks()[3].text(), "fd00::/8");
  EXPECT_EQ(cfg.KestAlloc.at("A"), (std::vector<KestRange>{{1, 100}}));
  EXPECT_TRUE(cfg.Upload.CORS) << "forced on whatever the file says";
  // Kept as given because it lies above the floor of 1048576; a smaller number would be raised, as
  // AcceptedEdgeValues shows.
  EXPECT_EQ(cfg.Upload.Limit, 2000000);
  EXPECT_EQ(cfg.Dnload, "https://dl.example.com");
  EXPECT_EQ(cfg.CachePath, "/var/cache/trov");
  EXPECT_TRUE(cfg.Logging.Debug);
  EXPECT_TRUE(cfg.Logging.Trace);
  EXPECT_EQ(cfg.Logging.Path, "/var/log/trov");
  EXPECT_EQ(cfg.Logging.Split, 4096);
  EXPECT_EQ(cfg.Logging.Keep, 3);
  ASSERT_EQ(cfg.GUICfgs.size(), 2u);
  EXPECT_EQ(cfg.GUICfgs[0].Lib, "web/one") << "made absolute by the front-end, not here";
  EXPECT_EQ(cfg.GUICfgs[0].Hosts, (std::vector<std::string>{"a.example.com", "b.example.com"}));
  EXPECT_EQ(cfg.GUICfgs[1].Lib, "/srv/web/two");
  // The second entry has no hosts key, which is accepted and leaves the list empty.
  EXPECT_TRUE(cfg.GUICfgs[1].Hosts.empty());
  EXPECT_EQ(cfg.MsgUrl, "https://sms.example.com/send");
  EXPECT_EQ(cfg.MsgKey, "mkey");
  EXPECT_EQ(cfg.MsgSign, "msign");
  EXPECT_EQ(cfg.DevAuth, "123456");
  EXPECT_EQ(cfg.WxOAuth, (std::map<std::string, std::string>{{"wx01", "secret01"}}));
  EXPECT_EQ(cfg.WxUrl, "https://wx.example.com");
  EXPECT_EQ(cfg.MobAppKey, "appkey");
  EXPECT_EQ(cfg.MobSecret, "appsecret");
  EXPECT_EQ(cfg.MobUrl, "http://mob.example.com");
  EXPECT_EQ(cfg.MobIV, "0001020304050607");
  EXPECT_EQ(cfg.DemoUsers, (std::vector<std::uint64_t>{13800000000u, 18446744073709551615u}));
  EXPECT_TRUE(cfg.AvatarAllowLoopback);
  EXPECT_EQ(cfg.S3Storage.Key, "AK");
  EXPECT_EQ(cfg.S3Storage.Secret, "SK");
  EXPECT_EQ(cfg.S3Storage.EndPoint, "http://127.0.0.1:4568");
  EXPECT_EQ(cfg.S3Storage.Region, "us-east-1");
  EXPECT_EQ(cfg.S3Storage.Bucket, "docs");
  // The file has the digits A to F in upper case and the expected value is decoded from lower
  // case, so equality shows that the case of the digits does not change the key bytes. The text
  // fields themselves keep the case of the file, as TokenSeed does below.
  EXPECT_EQ(cfg.cryptKey, *platform::encoding::hexDecode("000102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(cfg.TokenSeed, "00112233445566778899AABBCCDDEEFF");
}

// Compares whole messages, so their wording is part of what is tested. Several token_seed cases
// have no upload_cfg either and still expect the token_seed message, which fixes the order of
// those two checks. In the range cases a closed range owns both ends: [1, 100] and [100, 200]
// share the number 100 and are refused as overlapping, whatever their order in the file. The
// message names the list at fault, GW, even where a valid list B stands beside it.
TEST_F(Conf, RefusedValuesEndLoadingWithTheirMessage) {
  struct Case {
    const char* name;
    std::string content;
    std::string message;
  } cases[] = {
      {"no token_seed", "upload_cfg: {queue: q, store: s}\n", "missing or invalid 'token_seed'"},
      {"token_seed of 30 digits", "token_seed: 00112233445566778899aabbccddee\n", "missing or invalid 'token_seed'"},
      {"token_seed of 34 digits", "token_seed: 00112233445566778899aabbccddeeff00\n",
       "missing or invalid 'token_seed'"},
      {"token_seed with a non-hex digit", "token_seed: 00112233445566778899aabbccddeefg\n",
       "missing or invalid 'token_seed'"},
      {"token_seed empty", "token_seed: ''\n", "missing or invalid 'token_seed'"},
      {"kest_alloc hi below lo", minimal("kest_alloc: {B: [[1, 10]], GW: [[20, 30], [50, 40]]}\n"),
       "invalid kest_alloc: GW"},
      {"kest_alloc closed ranges touching", minimal("kest_alloc: {GW: [[100, 200], [1, 100]]}\n"),
       "overlapped kest_alloc: GW"},
      {"kest_alloc same lo", minimal("kest_alloc: {GW: [[5, 5], [5, 9]]}\n"), "overlapped kest_alloc: GW"},
      {"kest_alloc nested", minimal("kest_alloc: {GW: [[1, 100], [10, 20]]}\n"), "overlapped kest_alloc: GW"},
      {"no upload_cfg", std::string("token_seed: ") + kSeed + "\n", "invalid upload_cfg"},
      {"no upload_cfg.queue", std::string("token_seed: ") + kSeed + "\nupload_cfg: {store: s}\n",
       "invalid upload_cfg"},
      {"no upload_cfg.store", std::string("token_seed: ") + kSeed + "\nupload_cfg: {queue: q}\n",
       "invalid upload_cfg"},
      {"empty upload_cfg.queue", std::string("token_seed: ") + kSeed + "\nupload_cfg: {queue: '', store: s}\n",
       "invalid upload_cfg"},
      {"cidr without prefix", minimal("cidr: [10.0.0.1]\n"), "invalid CIDR address: 10.0.0.1"},
      {"cidr prefix too long", minimal("cidr: [10.0.0.0/33]\n"), "invalid CIDR address: 10.0.0.0/33"},
      {"cidr second entry bad", minimal("cidr: [10.0.0.0/8, 'fd00::/129']\n"), "invalid CIDR address: fd00::/129"},
      {"crypt_key not hexadecimal", minimal("s3_store: {crypt_key: 000102030405060708090a0b0c0d0e0g}\n"),
       "invalid 's3_store.crypt_key'"},
      {"crypt_key of odd length", minimal("s3_store: {crypt_key: abc}\n"), "invalid 's3_store.crypt_key'"},
      {"mob_iv of 15 digits", minimal("mob_iv: '000102030405060'\n"), "invalid 'mob_iv'"},
      {"mob_iv not hexadecimal", minimal("mob_iv: 000102030405060x\n"), "invalid 'mob_iv'"},
  };
  // EXPECT rather than ASSERT, so that one wrong message does not hide the results of the
  // remaining cases; each case writes its own file and depends on none before it.
  for (const auto& c : cases) EXPECT_EQ(load(c.content), c.message) << c.name;
}

// The counterpart of the refusals: values just inside the limits, and values that loading changes.
// An upload limit of 1000 becomes 1048576 while 1048577 stays, and a download prefix ending in
// "//" loses both slashes. Each case has its own check function because each looks at a different
// field.
TEST_F(Conf, AcceptedEdgeValues) {
  struct Case {
    const char* name;
    std::string content;
    std::function<void()> check;
  } cases[] = {
      {"token_seed in upper case", "token_seed: 00112233445566778899AABBCCDDEEFF\nupload_cfg: {queue: q, store: s}\n",
       [] { EXPECT_EQ(cfg.TokenSeed, "00112233445566778899AABBCCDDEEFF"); }},
      {"kest_alloc sorted by lo", minimal("kest_alloc: {GW: [[200, 300], [1, 100]], X: []}\n"),
       [] {
         // The file lists [200, 300] before [1, 100]; the stored list is ordered by `lo`.
         // Neighbours such as [1, 100] and [101, 200] in the next case share no number, so they
         // are accepted, and they stay two entries instead of being merged.
         EXPECT_EQ(cfg.KestAlloc.at("GW"), (std::vector<KestRange>{{1, 100}, {200, 300}}));
         EXPECT_TRUE(cfg.KestAlloc.at("X").empty());
       }},
      {"kest_alloc neighbours", minimal("kest_alloc: {GW: [[101, 200], [1, 100], [300, 300]]}\n"),
       [] { EXPECT_EQ(cfg.KestAlloc.at("GW"), (std::vector<KestRange>{{1, 100}, {101, 200}, {300, 300}})); }},
      {"upload limit raised", minimalUpload("limit: 1000"),
       [] { EXPECT_EQ(cfg.Upload.Limit, 1048576); }},
      {"upload limit kept", minimalUpload("limit: 1048577"), [] { EXPECT_EQ(cfg.Upload.Limit, 1048577); }},
      {"dnload_pfx loses every trailing slash", minimal("dnload_pfx: https://x.example.com/files//\n"),
       [] { EXPECT_EQ(cfg.Dnload, "https://x.example.com/files"); }},
      {"dnload_pfx of slashes only", minimal("dnload_pfx: ///\n"), [] { EXPECT_EQ(cfg.Dnload, ""); }},
      {"crypt_key of another length", minimal("s3_store: {crypt_key: 00ff}\n"),
       [] { EXPECT_EQ(cfg.cryptKey, std::string("\x00\xff", 2)); }},
      {"port through null keeps its default", minimal("port:\n"), [] { EXPECT_EQ(cfg.Port, 6482); }},
  };
  for (const auto& c : cases) {
    // A failed load ends the test here, because the check function would then look at a record
    // that was not filled for this case.
    ASSERT_EQ(load(c.content), "") << c.name;
    // Adds the case name to failures reported inside check(), which does not know which case it
    // belongs to.
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// Fixes which YAML scalars count as integers, booleans and texts, and that an error names the
// line, the column and the path of the key. Columns count from 1: in "port: http" the value starts
// at column 7. A quoted number is text and is refused for an integer field, unless the tag !!int
// says otherwise. Map keys are compared after conversion, so the slots 3 and 0x3 are the same slot
// given twice.
TEST_F(Conf, YamlTypesAreStrict) {
  struct Case {
    const char* name;
    std::string extra;
    std::string message;  // empty: accepted
  } cases[] = {
      {"quoted port", "port: \"6482\"\n", "yaml: line 5, column 7: port: an integer is expected, got the quoted text \"6482\""},
      {"single-quoted port", "port: '6482'\n", "yaml: line 5, column 7: port: an integer is expected, got the quoted text \"6482\""},
      {"fractional port", "port: 6482.0\n", "yaml: line 5, column 7: port: an integer is expected, got \"6482.0\""},
      {"port past its field", "port: 65536\n", "yaml: line 5, column 7: port: 65536 is out of range (0 to 65535)"},
      {"negative port", "port: -1\n", "yaml: line 5, column 7: port: -1 is out of range (0 to 65535)"},
      {"port as a word", "port: http\n", "yaml: line 5, column 7: port: an integer is expected, got \"http\""},
      {"yes is no boolean", "avatar_allow_loopback: yes\n",
       "yaml: line 5, column 24: avatar_allow_loopback: true or false is expected, got \"yes\""},
      {"on is no boolean", "logging: {debug: on}\n",
       "yaml: line 5, column 18: logging.debug: true or false is expected, got \"on\""},
      {"quoted true is text", "avatar_allow_loopback: 'true'\n",
       "yaml: line 5, column 24: avatar_allow_loopback: true or false is expected, got the quoted text \"true\""},
      {"1 is no YAML boolean", "avatar_allow_loopback: 1\n",
       "yaml: line 5, column 24: avatar_allow_loopback: true or false is expected, got \"1\""},
      {"quoted split", "logging: {split: '10'}\n",
       "yaml: line 5, column 18: logging.split: an integer is expected, got the quoted text \"10\""},
      {"keep past 32 bits", "logging: {keep: 4294967296}\n",
       "yaml: line 5, column 17: logging.keep: 4294967296 is out of range (-2147483648 to 2147483647)"},
      {"limit past 64 bits", "",
       "yaml: line 5, column 10: upload_cfg.limit: 9223372036854775808 is out of range (-9223372036854775808 to "
       "9223372036854775807)"},
      {"digits past 64 bits", "demo_users: [18446744073709551616]\n",
       "yaml: line 5, column 14: demo_users: 18446744073709551616 is out of range"},
      {"negative login", "demo_users: [-1]\n",
       "yaml: line 5, column 14: demo_users: -1 is out of range (0 to 18446744073709551615)"},
      {"scalar for a list", "demo_users: 5\n", "yaml: line 5, column 13: demo_users: a list is expected, got \"5\""},
      {"list for a text", "db_host: [a, b]\n", "yaml: line 5, column 10: db_host: a text is expected, got a list"},
      {"scalar for a map", "logging: logs\n", "yaml: line 5, column 10: logging: a map is expected, got \"logs\""},
      {"empty list element", "cidr:\n  -\n", "yaml: line 6, column 3: cidr[0]: a value is expected"},
      {"slot past 8 bits", "id_mgr: {256: k}\n", "yaml: line 5, column 10: id_mgr: 256 is out of range (0 to 255)"},
      {"quoted slot", "id_mgr: {'3': k}\n", "yaml: line 5, column 10: id_mgr: an integer is expected, got the quoted text \"3\""},
      {"slot given twice", "id_mgr: {3: a, 0x3: b}\n", "yaml: line 5, column 16: id_mgr: slot 3 is given twice"},
      {"key given twice", "port: 1\nport: 2\n", "yaml: line 6, column 1: top level: key \"port\" is given twice"},
      {"range not a pair", "kest_alloc: {GW: [[1, 2, 3]]}\n",
       "yaml: line 5, column 19: kest_alloc.GW: a range [lo, hi] of two integers is expected"},
      {"range as a scalar", "kest_alloc: {GW: [7]}\n",
       "yaml: line 5, column 19: kest_alloc.GW: a range [lo, hi] of two integers is expected"},
      {"quoted range end", "kest_alloc: {GW: [[1, '2']]}\n",
       "yaml: line 5, column 23: kest_alloc.GW: an integer is expected, got the quoted text \"2\""},
      {"hosts as a map", "gui: [{lib_path: w, hosts: {a: b}}]\n",
       "yaml: line 5, column 28: gui[0].hosts: a list is expected, got a map"},
      // Forms that YAML 1.2 defines and the reader takes.
      {"hexadecimal port", "port: 0x1952\n", ""},
      {"octal port", "port: 0o14522\n", ""},
      {"signed port", "port: +6482\n", ""},
      {"tagged port", "port: !!int \"6482\"\n", ""},
      {"capitalised booleans", "logging: {debug: True, trace: FALSE}\n", ""},
      {"plain number as text", "db_pass: 12345678\n", ""},
      {"null map value is an empty text", "wx_oauth: {app1: }\n", ""},
  };
  for (const auto& c : cases) {
    // An empty `extra` marks the one case whose setting belongs inside upload_cfg and cannot be
    // appended at the top level. Its number is 2^63, one more than a signed 64-bit field can hold.
    std::string content = c.extra.empty() ? minimalUpload("limit: 9223372036854775808") : minimal(c.extra);
    EXPECT_EQ(load(content), c.message) << c.name;
  }
  // The table above only shows that these forms are accepted; this load checks the values they
  // give. 0x1952 is 4096 + 2304 + 80 + 2 = 6482, and the leading zeros of the password survive
  // because a text field is not passed through a number.
  ASSERT_EQ(load(minimal("port: 0x1952\ndb_pass: 0012345678\nwx_oauth: {app1: }\n")), "");
  EXPECT_EQ(cfg.Port, 6482);
  EXPECT_EQ(cfg.DBPass, "0012345678") << "a text keeps the digits as written";
  EXPECT_EQ(cfg.WxOAuth, (std::map<std::string, std::string>{{"app1", ""}}));
}

// Places unknown keys at the top level and inside nested maps, next to known ones. Loading has to
// succeed, and the known neighbours, the log path and the library path, still have to arrive in
// the record.
TEST_F(Conf, UnknownKeysAreIgnored) {
  ASSERT_EQ(load(minimal(R"(
not_a_key: {deep: [1, 2, {x: y}]}
logging: {colour: "yes", path: logs2}
upload_cfg_extra: 5
s3_store: {acl: private}
gui: [{lib_path: web, theme: dark}]
)")),
            "");
  EXPECT_EQ(cfg.Logging.Path, under("srv/conf/logs2"));
  ASSERT_EQ(cfg.GUICfgs.size(), 1u);
  EXPECT_EQ(cfg.GUICfgs[0].Lib, "web");
}

// Covers input that fails before any single setting can be judged: no document, broken syntax, a
// top level that is no map, and a path that cannot be read.
TEST_F(Conf, FileErrors) {
  struct Case {
    const char* name;
    std::string content;
    std::string messageStart;
  } cases[] = {
      {"empty file", "", "end of input: no YAML document in "},
      {"comments only", "# nothing here\n\n", "end of input: no YAML document in "},
      {"unclosed flow list", minimal("cidr: [10.0.0.0/8\n"), "yaml-cpp: error at line"},
      {"tab indentation", "logging:\n\tpath: x\n", "yaml-cpp: error at line"},
      {"a list at the top", "- port\n- 6482\n", "yaml: line 1, column 1: top level: a map is expected, got a list"},
  };
  for (const auto& c : cases) {
    std::string message = load(c.content);
    // Only the start is compared, because the rest may hold the path of the temporary file or
    // wording that comes from the YAML library.
    EXPECT_TRUE(message.starts_with(c.messageStart)) << c.name << ": " << message;
  }

  ::testing::internal::CaptureStderr();
  // These calls bypass load(), which always writes a file first; one capture around all of them
  // keeps their log records out of the test output.
  std::string missing = (conf_ / "absent.yaml").string();
  EXPECT_EQ(errorText(loadConfig(missing)), "open " + missing + ": No such file or directory");
  // A directory can be opened for reading on Linux, and the error appears only at the first read.
  // That is why this message begins with "read" and the one for the absent file with "open".
  EXPECT_EQ(errorText(loadConfig(conf_.string())), "read " + conf_.string() + ": Is a directory");
  EXPECT_EQ(errorText(loadConfig("")), "missing or invalid 'token_seed'") << "no path: nothing is read";
  ::testing::internal::GetCapturedStderr();
}

// The configuration lies in <root>/srv/conf, so "../data" has to give <root>/srv/data and
// "../../var/log" has to give <root>/var/log. An absolute path is passed through untouched, its
// trailing slash included. An empty or null log path falls back to the default "logs" instead of
// naming the configuration directory itself.
TEST_F(Conf, RelativePathsFollowTheFile) {
  struct Case {
    const char* name;
    std::string extra;
    std::string cachePath;  // relative to the test root unless it begins with "/"
    std::string logPath;
  } cases[] = {
      {"nothing given", "", "srv/conf/cache", "srv/conf/logs"},
      {"plain names", "cache_path: cache\nlogging: {path: logs}\n", "srv/conf/cache", "srv/conf/logs"},
      {"parent directory", "cache_path: ../data\nlogging: {path: ../../var/log}\n", "srv/data", "var/log"},
      {"absolute stays as written", "cache_path: /var/cache\nlogging: {path: /var/log/trov/}\n", "/var/cache",
       "/var/log/trov/"},
      {"empty log path", "logging: {path: ''}\n", "srv/conf/cache", "srv/conf/logs"},
      {"null log path", "logging: {path: }\n", "srv/conf/cache", "srv/conf/logs"},
      {"dots and doubled separators", "cache_path: ./a//b/./c/\n", "srv/conf/a/b/c", "srv/conf/logs"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(load(minimal(c.extra)), "") << c.name;
    // The table cannot contain the temporary root, whose name is chosen at run time, so relative
    // expectations are completed here and absolute ones are compared as they stand.
    EXPECT_EQ(cfg.CachePath, c.cachePath.starts_with("/") ? c.cachePath : under(c.cachePath)) << c.name;
    EXPECT_EQ(cfg.Logging.Path, c.logPath.starts_with("/") ? c.logPath : under(c.logPath)) << c.name;
  }

  // Upload directories are made absolute the same way and created with their parents.
  ASSERT_EQ(load(std::string("token_seed: ") + kSeed + "\nupload_cfg: {queue: ../up/q, store: " + under("abs/st") + "}\n"),
            "");
  // Neither "srv/up" nor "abs" existed before this load, so the directory checks below also prove
  // that missing parents are created.
  EXPECT_EQ(cfg.Upload.Queue, under("srv/up/q"));
  EXPECT_EQ(cfg.Upload.Store, under("abs/st"));
  EXPECT_TRUE(fs::is_directory(under("srv/up/q")));
  EXPECT_TRUE(fs::is_directory(under("abs/st")));
}

// Loads through a relative name with a detour, "./conf/../conf/service.yaml", while the working
// directory is <root>/srv. The stored file name must be absolute and cleaned, since absPath
// derives all other relative paths from its directory.
TEST_F(Conf, RelativeFileNameIsMadeAbsolute) {
  write(minimal());
  auto before = fs::current_path();
  fs::current_path(root_ / "srv");
  ::testing::internal::CaptureStderr();
  std::string message = errorText(loadConfig("./conf/../conf/service.yaml"));
  ::testing::internal::GetCapturedStderr();
  // The working directory belongs to the whole process. It is restored before the first assertion,
  // so that a failure cannot leave later tests, or the removal of the tree, running inside a
  // directory that is about to vanish.
  fs::current_path(before);
  ASSERT_EQ(message, "");
  EXPECT_EQ(cfg.file, under("srv/conf/service.yaml"));
  EXPECT_EQ(cfg.CachePath, under("srv/conf/cache"));
}

// A regular file takes the place of the parent directory, so creating "blocker/q" fails whatever
// rights the user has; a test built on missing permissions would not fail for root. The message
// must name the full path, while the system's reason after it is left open.
TEST_F(Conf, UploadDirectoryThatCannotBeMade) {
  std::ofstream(conf_ / "blocker") << "a file where a directory should go";
  std::string message = load(std::string("token_seed: ") + kSeed + "\nupload_cfg: {queue: blocker/q, store: s}\n");
  EXPECT_TRUE(message.starts_with("mkdir " + (conf_ / "blocker/q").string() + ": ")) << message;
}

// Needs no fixture: absPath uses only the `file` member and the text of its argument, so the
// directories named here do not have to exist. Surplus ".." steps stop at the root, which turns
// "../../../../x" into "/x". An absolute path skips the cleaning and keeps its ".." and its
// doubled slashes.
TEST(AbsPath, JoinsToTheFileDirectoryAndCleans) {
  config c;
  c.file = "/srv/conf/service.yaml";
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"cache", "/srv/conf/cache"},
      {"../data", "/srv/data"},
      {"/var/cache", "/var/cache"},
      {"/var/../cache//x/", "/var/../cache//x/"},
      {"", "/srv/conf"},
      {".", "/srv/conf"},
      {"a/./b//c/", "/srv/conf/a/b/c"},
      {"../../../../x", "/x"},
      {"web/lib/..", "/srv/conf/web"},
  };
  for (const auto& c2 : cases) EXPECT_EQ(c.absPath(c2.path), c2.want) << "'" << c2.path << "'";
}

// A network may be written with the address of a host in it. With a prefix of 24 bits the last
// octet is cleared, so 7 becomes 0, while a 32-bit IPv4 prefix leaves the address as it is. The
// count of five is the two loopback networks and the three entries.
TEST_F(Conf, CidrEntriesWithHostBitsAreMasked) {
  ASSERT_EQ(load(minimal("cidr: [192.168.1.7/24, '2001:db8::1/32', 10.9.9.9/32]\n")), "");
  ASSERT_EQ(cfg.cidrs.networks().size(), 5u);
  EXPECT_EQ(cfg.cidrs.networks()[2].text(), "192.168.1.0/24");
  EXPECT_EQ(cfg.cidrs.networks()[3].text(), "2001:db8::/32");
  EXPECT_EQ(cfg.cidrs.networks()[4].text(), "10.9.9.9/32");
  EXPECT_EQ(cfg.CIDR[0], "192.168.1.7/24") << "the configured texts stay as written";
  auto addr = [](const char* text) { return boost::asio::ip::make_address(text); };
  // The next two lookups differ in the third octet, which lies inside the 24-bit prefix: 200 in
  // the last octet still matches, a 2 in the third does not. The loopback lookups match without
  // any entry in the file.
  EXPECT_TRUE(cfg.cidrs.contains(addr("192.168.1.200")));
  EXPECT_FALSE(cfg.cidrs.contains(addr("192.168.2.7")));
  EXPECT_TRUE(cfg.cidrs.contains(addr("127.3.4.5")));
  EXPECT_TRUE(cfg.cidrs.contains(addr("::1")));
  EXPECT_TRUE(cfg.cidrs.contains(addr("2001:db8:ffff::9")));
}

// Records every hook call in order; `failAt` names the hook that raises.
struct Recorder {
  std::vector<std::string> calls;
  std::string failAt;

  void step(const std::string& call) {
    // Recorded before the possible throw, so that the failing hook counts among the calls made.
    calls.push_back(call);
    // The bracket makes the comparison cover the whole hook name and not just a beginning of it.
    // The exception is raised from inside the hook, as a real module would do it.
    if (call.starts_with(failAt + "(") && !failAt.empty()) throw std::runtime_error(failAt + " failed");
  }

  // The returned functions hold a pointer to this Recorder, so it has to stay alive and in place
  // until loadConfig has returned.
  LoadHooks hooks() {
    LoadHooks h;
    h.setupLogging = [this](const std::string& dir, std::int64_t split, int keep) {
      step("setupLogging(" + dir + "," + std::to_string(split) + "," + std::to_string(keep) + ")");
    };
    h.createLoggers = [this] { step("createLoggers()"); };
    h.initTokenKey = [this](const std::array<std::uint8_t, 16>& key) {
      // Shown as hexadecimal digits so that key bytes, zero bytes included, can be compared as
      // readable text. The string is built from iterators because a zero byte would end a C string
      // early.
      step("initTokenKey(" + platform::encoding::hexEncode(std::string(key.begin(), key.end())) + ")");
    };
    h.initDB = [this](const std::string& host, const std::string& pass) { step("initDB(" + host + "," + pass + ")"); };
    h.initSNCache = [this] { step("initSNCache()"); };
    h.initCryptKey = [this](const std::string& key) { step("initCryptKey(" + platform::encoding::hexEncode(key) + ")"); };
    h.makeS3 = [this](const std::string& key, const std::string& secret, const std::string& endpoint,
                      const std::string& region) {
      step("makeS3(" + key + "," + secret + "," + endpoint + "," + region + ")");
      return std::shared_ptr<kestlib::S3Client>();
    };
    return h;
  }
};

// Compares the complete call list, so a missing, repeated or moved hook fails the test as well as
// a wrong argument. The log directory arrives already absolute, and the object key passes from the
// digits 0f0e to bytes and back again in the recorder.
TEST_F(Conf, HooksRunInStartupOrderWithTheirSettings) {
  Recorder recorder;
  std::string content = minimal(R"(
db_host: 127.0.0.2
db_pass: secret
logging: {split: 100, keep: 2}
s3_store: {key: AK, secret: SK, end_point: http://s3, region: r1, crypt_key: 0f0e}
)");
  ASSERT_EQ(load(content, recorder.hooks()), "");
  std::vector<std::string> want = {
      "initTokenKey(00112233445566778899aabbccddeeff)",
      "setupLogging(" + under("srv/conf/logs") + ",100,2)",
      "createLoggers()",
      "initDB(127.0.0.2,secret)",
      "initSNCache()",
      "initCryptKey(0f0e)",
      "makeS3(AK,SK,http://s3,r1)",
  };
  EXPECT_EQ(recorder.calls, want);
}

// Uses the number of calls to show where loading stopped. Invalid upload settings end it after
// three calls, hence between createLoggers and initDB. A failing setupLogging is the exception:
// the error text stays empty and the full seven hooks are called.
TEST_F(Conf, FirstFailureEndsLoading) {
  struct Case {
    const char* name;
    std::string content;
    std::string failAt;
    std::string message;
    std::size_t callsMade;  // hooks that ran, the failing one included
  } cases[] = {
      {"bad token seed runs no hook", "token_seed: x\n", "", "missing or invalid 'token_seed'", 0},
      {"token module refuses", minimal(), "initTokenKey", "initTokenKey failed", 1},
      {"log writer fails: loading goes on", minimal(), "setupLogging", "", 7},
      {"upload settings end it after logging", std::string("token_seed: ") + kSeed + "\n", "", "invalid upload_cfg", 3},
      {"database fails", minimal(), "initDB", "initDB failed", 4},
      {"caches fail", minimal(), "initSNCache", "initSNCache failed", 5},
      {"object store fails", minimal(), "makeS3", "makeS3 failed", 7},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, since the calls would otherwise add up across cases.
    Recorder recorder;
    recorder.failAt = c.failAt;
    std::string message = load(c.content, recorder.hooks());
    EXPECT_EQ(message, c.message) << c.name;
    if (!c.message.empty()) {
      // The error must reach the log as well as the caller. Surrounding it with ": " and a line
      // end checks that the message stands alone on the rest of its line.
      EXPECT_NE(logged_.find(": " + c.message + "\n"), std::string::npos) << c.name << logged_;
    }
    EXPECT_EQ(recorder.calls.size(), c.callsMade) << c.name;
  }
}

// An empty path is the shortest way to a failure: no file is read and the missing token_seed is
// raised.
TEST_F(Conf, FailureIsLoggedOnStandardErrorWithItsCallStack) {
  ::testing::internal::CaptureStderr();
  auto error = loadConfig("");
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(error);
  // "- yyyyMMdd_HHmmss.mmm<zone>: message", then the frames of the raise.
  ASSERT_GE(logged.size(), 24u) << logged;
  // Positions in the record: "- " takes 0 and 1, the date 2 to 9, the underscore 10, the time 11
  // to 16, the point 17. The length is asserted first because indexing a shorter string would be
  // out of bounds.
  EXPECT_TRUE(logged.starts_with("- ")) << logged;
  EXPECT_EQ(logged[10], '_') << logged;
  EXPECT_EQ(logged[17], '.') << logged;
  EXPECT_NE(logged.find(": missing or invalid 'token_seed'\n  callstack:\n  - ("), std::string::npos) << logged;
  // The frame has to carry the function's name, so this line depends on a build whose call stacks
  // can be resolved to names.
  EXPECT_NE(logged.find("loadConfig"), std::string::npos) << logged;
}

// Throws an int from a hook, which a handler for std::exception does not catch. The value must
// still come back in the pointer, and the log has to describe it by its type, as there is no
// message to print.
TEST_F(Conf, NothingIsRaisedEvenForForeignValues) {
  LoadHooks hooks;
  hooks.initDB = [](const std::string&, const std::string&) { throw 42; };
  ::testing::internal::CaptureStderr();
  std::exception_ptr error;
  EXPECT_NO_THROW(error = loadConfig(write(minimal()), hooks));
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(error);
  EXPECT_NE(logged.find(": unknown exception of type int\n"), std::string::npos) << logged;
}

// The record outlives each load, so values left from the first file would show in the second. Were
// the networks added to the old set, the count would be above two. The other tests rely on the
// same reset, as they share `cfg` when they run in one process.
TEST_F(Conf, ReloadingStartsFromTheDefaults) {
  ASSERT_EQ(load(minimal("port: 1\ncidr: [10.0.0.0/8]\nkest_alloc: {A: [[1, 2]]}\n")), "");
  ASSERT_EQ(load(minimal()), "");
  EXPECT_EQ(cfg.Port, 6482);
  EXPECT_TRUE(cfg.CIDR.empty());
  EXPECT_EQ(cfg.cidrs.networks().size(), 2u);
  EXPECT_TRUE(cfg.KestAlloc.empty());
}

}  // namespace
}  // namespace trov
