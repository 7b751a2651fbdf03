// The replies of the repair staff's APIs as the real binary writes them, byte for byte: the
// repair order's form with its summary, and a repair record before and after its close, with
// its reports, fault files, parts and outcome lines. The catalogue, inventory, order and record
// rows are planted in the database; the report lies in the object store as stock-in leaves it.
#include "tests/harness/trov_process.h"

#include "kestlib/s3.h"
#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"
#include "platform/httpc/url.h"
#include "rowkit/exec.h"
#include "rowkit/rows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <tuple>
#include <string>

namespace {

namespace bb = trov::blackbox;
using namespace std::chrono_literals;

constexpr std::uint64_t kStaff = 13900000002;
constexpr std::uint64_t kRoleManager = std::uint64_t{1} << 41;

std::string s3Endpoint() {
  const char* addr = std::getenv("TROV_S3_ADDR");
  const char* port = std::getenv("TROV_S3_PORT");
  return fmt::format("http://{}:{}", addr && *addr ? addr : "127.0.0.2", port && *port ? port : "4568");
}

TEST(RepairReplies, MembersGoOutInTheirOrder) {
  // A bucket of this run's own: every fresh database numbers its orders and records from 1.
  const std::string bucket = "repairs" + platform::encoding::hexEncode(platform::crypto::randomBytes(8));
  ASSERT_EQ(platform::httpc::call("PUT", s3Endpoint() + "/" + bucket, 30s).status, 200);
  const std::string cryptKey = platform::crypto::randomBytes(16);
  bb::TrovProcess trov(bb::Config().set(
      "s3_store", fmt::format("{{key: S3RVER, secret: S3RVER, end_point: '{}', region: us-east-1, bucket: {}, "
                              "crypt_key: {}}}",
                              s3Endpoint(), bucket, platform::encoding::hexEncode(cryptKey))));
  ASSERT_TRUE(trov.ready());
  const std::string t = trov.signIn(kStaff, kRoleManager);
  auto& db = bb::Database::get().pool();
  std::string staff;
  rowkit::Scan(db.QueryRow("SELECT ident FROM client WHERE login=?", kStaff), staff);

  // A camera C-1-2381-1 at the network B:1 with its main board, both with their plans.
  db.Exec("INSERT INTO net_assign (ident,name,title,valid,props) VALUES ('a1','B:1','澜沧江',1,'{}')");
  db.Exec("INSERT INTO net_auth (ident,spec) VALUES (?,'B:1')", staff);
  for (const auto& [code, model, cls, material, serialModel] :
       {std::tuple{101, "TC-01", "camera", "200000001", "C-1"}, std::tuple{13, "MB-01", "vuod", "100000013", "13-21"}}) {
    db.Exec("INSERT INTO def_prod (code,bom_class,prod) VALUES (?,?,?)", code, model, cls);
    const std::int64_t sku = rowkit::InsertRow(db, "sku", {{"class", cls}, {"prod_code", code}, {"material_id", material},
                                                           {"bom_edition", material}, {"creator", staff}});
    rowkit::InsertRow(db, "mfg_plan", {{"sku", sku}, {"class", cls}, {"plan", 2}, {"status", 1}, {"model", serialModel},
                                       {"batch", "2381"}, {"creator", staff}});
  }
  const std::int64_t camera = rowkit::InsertRow(
      db, "inventory", {{"serial", "C-1-2381-1"}, {"class", "camera"}, {"plan", 0}, {"status", 0}, {"ref", "plovermast"}});
  rowkit::InsertRow(db, "inventory", {{"serial", "13-21-2381-1"}, {"class", "vuod"}, {"plan", 0}, {"status", 1},
                                      {"ref", std::to_string(camera)}});
  const std::int64_t order = rowkit::InsertRow(db, "orders", {{"type", 1}, {"client", "B:1"}, {"status", 2}});
  db.Exec("INSERT INTO order_item (order_id,serial,resources,memo,seq) VALUES (?,'C-1-2381-1','fault.jpg','不开机',1)",
          order);
  const std::int64_t record =
      rowkit::InsertRow(db, "repair", {{"serial", "C-1-2381-1"}, {"order_id", order}, {"creator", staff}});
  {
    bb::Folder dir;
    const std::filesystem::path report = dir.write("report.txt", "passed");
    kestlib::SetCryptKey(cryptKey);
    auto s3 = kestlib::S3("S3RVER", "S3RVER", s3Endpoint(), "us-east-1");
    ASSERT_FALSE(s3->Upload(report.string(), bucket, "rpt/C-1-2381-1/report.txt"));
  }

  // The summary's entries are maps.
  auto form = trov.get(fmt::format("/api/repair/order?id={}&t={}", order, t));
  ASSERT_EQ(form.status, 200);
  EXPECT_NE(form.body.find(R"(
        "summary": [
            {
                "count": "1",
                "name": "红外相机"
            }
        ]
)"),
            std::string::npos)
      << form.body;

  // The record keeps its declared order, and so do its parts; file entries and outcome lines
  // are maps.
  const std::string head = fmt::format(R"({{
    "code": 200,
    "data": {{
        "id": {},
        "type": 0,
        "name": "红外相机",
        "material": "200000001",
        "model": "TC-01",
        "serial": "C-1-2381-1",
        "report": [
            {{
                "download": "/dl/report.txt",
                "file": "report.txt"
            }}
        ],
        "fault_resource": [
            {{
                "download": "/dl/fault.jpg",
                "file": "fault.jpg"
            }}
        ],
        "fault_describe": "不开机",
        "parts": [
            {{
                "class": "相机主板",
                "serial": "13-21-2381-1",
                "model": "MB-01"
            }}
        ],
)",
                                       record);
  auto shown = trov.get(fmt::format("/api/repair?id={}&t={}", record, t));
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, head + R"(        "repair_items": [],
        "status": 0
    },
    "mesg": "OK"
}
)");

  platform::httpc::Headers headers;
  headers.add("Content-Type", "application/x-www-form-urlencoded");
  auto closed = trov.call("POST", "/api/repair",
                          fmt::format("id={}&status=1&type=0&t={}&repair_items={}", record, t,
                                      platform::httpc::escape(R"([{"serial":"x","describe":"重刷固件"}])")),
                          headers);
  ASSERT_EQ(closed.status, 200);
  ASSERT_NE(closed.body.find(R"("mesg": "OK")"), std::string::npos) << closed.body;
  shown = trov.get(fmt::format("/api/repair?id={}&t={}", record, t));
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, head + R"(        "repair_items": [
            {
                "class": "红外相机",
                "describe": "重刷固件",
                "download": "",
                "model": "TC-01",
                "new_model": "",
                "new_serial": "",
                "report": "",
                "serial": "C-1-2381-1"
            }
        ],
        "status": 1
    },
    "mesg": "OK"
}
)");
  EXPECT_EQ(trov.stop(), 0);
}

}  // namespace
