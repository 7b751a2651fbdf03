// Replies of the running binary as clients read them: the bytes of two list replies, whose
// rows and objects go out as maps in byte order of their keys, and hostile parameter values
// (role ids past 64 bits, a file name past 255 bytes, a signed KestID), each refused with its
// 400 or read as the registry reads it, and none of them writing anything.
#include "tests/harness/trov_process.h"

#include "kestlib/role.h"
#include "rowkit/rowkit.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace {

namespace bb = trov::blackbox;
namespace fs = std::filesystem;

constexpr std::uint64_t kAdmin = 13900000001;

// One process and one admin token serve all the tests of the suite, so whatever a test writes is
// there for the next one to see. Both exact list replies expect a total of 1; another client or
// KestID row planted here would break them.
class Replies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trov_ = std::make_unique<bb::TrovProcess>(bb::Config().set("kest_alloc", "{station: [[10, 99]]}"));
    // A process that did not come up leaves the token empty and no rows planted; SetUp then stops
    // each test at its own assertion.
    if (!trov_->ready()) return;
    token_ = trov_->signIn(kAdmin, kestlib::RoleAdmin.bits(), "管理员");
    // These rows go in after the sign-in, because the UPDATE finds the admin by login and would
    // match nothing without that row. The fractions are chosen to show how times are written: .000
    // goes out with no fraction, .250 as .25 and .500 as .5.
    rowkit::Pool& db = bb::Database::get().pool();
    // Fixed texts where the database would put its own.
    db.Exec("UPDATE client SET ident=?,created=?,updated=? WHERE login=?", std::string(32, 'a'),
            "2024-03-01 08:00:00.000", "2024-03-02 09:30:00.250", kAdmin);
    // The three rows hang together through relay9 and ST-1-1: the hardware name 中继 comes back as
    // type_cn, and the inventory ref plovermast as the owner of KestID 10.
    db.Exec("INSERT INTO def_hw (prod,kind,name,seq) VALUES ('relay9',1,'中继',1)");
    db.Exec("INSERT INTO inventory (serial,class,plan,status,ref) VALUES ('ST-1-1','relay9',1,0,'plovermast')");
    db.Exec("INSERT INTO kestid (kestid,type,serial,bom,created,updated) VALUES (10,'relay9','ST-1-1','B-7',?,?)",
            "2024-03-03 10:00:00.000", "2024-03-04 11:00:00.500");
  }
  static void TearDownTestSuite() {
    if (trov_) {
      EXPECT_EQ(trov_->stop(), 0);
    }
    // Destroyed here rather than with the static objects at program exit, after the exit code has
    // been checked.
    trov_.reset();
  }
  void SetUp() override { ASSERT_TRUE(trov_->ready()); }

  // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns a string. On a wrong status the body still reaches the caller's
  // comparison.
  static std::string body(const std::string& target) {
    auto reply = trov_->get(target);
    EXPECT_EQ(reply.status, 200) << target;
    return reply.body;
  }

  static std::unique_ptr<bb::TrovProcess> trov_;
  static std::string token_;
};

std::unique_ptr<bb::TrovProcess> Replies::trov_;
std::string Replies::token_;

TEST_F(Replies, ListRowsAndListObjectsGoOutInByteOrderOfTheirKeys) {
  EXPECT_EQ(body("/api/ui/users?t=" + token_), R"({
    "code": 200,
    "data": {
        "list": [
            {
                "created": "2024-03-01T08:00:00+08:00",
                "ident": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                "login": "13900000001",
                "name": "管理员",
                "nets": {
                    "count": 0,
                    "info": "无网络授权",
                    "list": []
                },
                "role": [
                    {
                        "id": 1099511627776,
                        "name": "管理员"
                    }
                ],
                "self": "1",
                "status": "0",
                "updated": "2024-03-02T09:30:00.25+08:00"
            }
        ],
        "total": 1
    },
    "mesg": "OK"
}
)");
  EXPECT_EQ(body("/api/kestid?t=" + token_), R"({
    "code": 200,
    "data": {
        "list": [
            {
                "bom": "B-7",
                "created": "2024-03-03T10:00:00+08:00",
                "kestid": "10",
                "serial": "ST-1-1",
                "type": "relay9",
                "type_cn": "中继",
                "updated": "2024-03-04T11:00:00.5+08:00"
            }
        ],
        "total": 1
    },
    "mesg": "OK"
}
)");
}

TEST_F(Replies, HostileValuesAreRefusedOrReadRightAndWriteNothing) {
  rowkit::Pool& db = bb::Database::get().pool();
  // Sums up the stored state as one string, so that a single comparison covers the row counts and
  // both upload directories. The set sorts the names, since directory iteration has no fixed
  // order.
  auto written = [&] {
    std::int64_t clients = 0, registrations = 0, operations = 0;
    rowkit::Scan(db.QueryRow("SELECT COUNT(*) FROM client"), clients);
    rowkit::Scan(db.QueryRow("SELECT COUNT(*) FROM kestid"), registrations);
    rowkit::Scan(db.QueryRow("SELECT COUNT(*) FROM oplog"), operations);
    std::set<std::string> files;
    for (const fs::path& dir : {trov_->store(), trov_->dir() / "upload" / "queue"}) {
      for (const auto& e : fs::directory_iterator(dir)) files.insert(e.path().filename().string());
    }
    return fmt::format("clients {}, registrations {}, operations {}, files {}", clients, registrations, operations,
                       fmt::join(files, " "));
  };
  // Taken after the suite's setup, so the sign-in and the planted rows are already counted.
  const std::string before = written();
  // One byte past the longest name that is accepted, which the end of the test uploads.
  const std::string longName(256, 'n');
  const std::string refusedRole = "不是一个合法的角色ID";
  // Each target already holds a query, since the loop appends the token with an ampersand.
  struct Case {
    const char* name;
    std::string target;
    std::string method;
    std::string reply;  // a part of the reply's text
  } cases[] = {
      {"a 20-digit role id past 64 bits", "/api/ui/users?roles=99999999999999999999", "GET",
       "'99999999999999999999'" + refusedRole},
      {"2^64 as a role id", "/api/ui/users?roles=18446744073709551616", "GET", "'18446744073709551616'" + refusedRole},
      {"2^64-1 as a role id", "/api/ui/users?roles=18446744073709551615", "GET", "'18446744073709551615'" + refusedRole},
      {"a role id past 64 bits after a good one", "/api/ui/users?roles=1099511627776,99999999999999999999", "GET",
       "'99999999999999999999'" + refusedRole},
      {"a signed KestID", "/api/device_owner?kestid=%2B10,10,0x10,%2B-10", "GET",
       R"({
        "+-10": "",
        "+10": "plovermast",
        "0x10": "",
        "10": "plovermast"
    })"},
      {"a signed KestID's registration", "/api/kestid?kestid=%2B10", "GET", R"("kestid": "10")"},
      {"a 256-byte file name", "/api/upload?name=" + longName, "POST",
       R"({"code":400,"data":"","mesg":"invalid file name ')" + longName + "'\"}"},
  };
  for (const auto& c : cases) {
    platform::httpc::Headers headers;
    headers.add("Content-Type", "application/octet-stream");
    auto reply = trov_->call(c.method, c.target + "&t=" + token_, "content", headers);
    // A refusal also travels with HTTP status 200; its 400 is the code inside the body.
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_NE(reply.body.find(c.reply), std::string::npos) << c.name << ": " << reply.body;
    // Only the role cases need this extra check: the KestID cases succeed, and the upload case has
    // its code in the expected text, written without a space after the colon.
    if (c.reply.find(refusedRole) != std::string::npos) {
      EXPECT_NE(reply.body.find("\"code\": 400"), std::string::npos) << c.name << ": " << reply.body;
    }
    // Compared after each case, so a stray write is first reported under the name of the request
    // that made it.
    EXPECT_EQ(written(), before) << c.name;
  }
  // The longest name is stored.
  const std::string longest(255, 'n');
  platform::httpc::Headers headers;
  headers.add("Content-Type", "application/octet-stream");
  // Comes after the loop because this upload does add a file, which would no longer match the
  // earlier snapshot.
  auto stored = trov_->call("POST", "/api/upload?t=" + token_ + "&name=" + longest, "content", headers);
  EXPECT_EQ(stored.body, "{\"code\":200,\"data\":\"\",\"mesg\":\"file uploaded successfully\"}\n");
  EXPECT_TRUE(fs::is_regular_file(trov_->store() / longest));
}

}  // namespace
