// Support of the catalogue tests: the service's database on a fresh test database, rows of
// the catalogue tables, and BOM workbooks written by libxlsxwriter.
//
//   trov_test::openCatalogue();                       // once per test binary
//   trov_test::bomWorkbook(path, {{"BOM200000001", {{"物料编码", "部件标识"}, {"100000013", "vuod"}}}});
#pragma once

#include "platform/xlsx/testing/fixtures.h"
#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"
#include "trov/conf.h"
#include "trov/store.h"

#include "kestlib/s3.h"
#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"
#include "platform/httpc/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trov_test {

// Opens trov::db on this binary's test database with the schema and the seeds.
inline void openCatalogue() {
  auto& base = rowkit::testing::database();
  ::testing::internal::CaptureStdout();
  trov::InitDB(base.host(), base.pass(), base.name());
  ::testing::internal::GetCapturedStdout();
}

// Points the service's object store at a fresh bucket of the s3rver emulator, so that test
// binaries running side by side never see each other's objects.
inline void useObjectStore() {
  const char* addr = std::getenv("TROV_S3_ADDR");
  const char* port = std::getenv("TROV_S3_PORT");
  const std::string endpoint =
      std::string("http://") + (addr && *addr ? addr : "127.0.0.2") + ":" + (port && *port ? port : "4568");
  const std::string bucket = "t" + platform::encoding::hexEncode(platform::crypto::randomBytes(8));
  auto made = platform::httpc::call("PUT", endpoint + "/" + bucket, std::chrono::seconds(30));
  ASSERT_EQ(made.status, 200) << made.body;
  kestlib::SetCryptKey(platform::crypto::randomBytes(16));
  trov::cfg.S3Storage.Bucket = bucket;
  trov::cfg.s3 = kestlib::S3("S3RVER", "S3RVER", endpoint, "us-east-1");
}

// The keys of the test bucket beginning with `prefix`, in the store's order.
inline std::vector<std::string> objectKeys(const std::string& prefix) {
  auto listing = trov::cfg.s3->List(trov::cfg.S3Storage.Bucket, prefix, "", 1000);
  if (listing.error) std::rethrow_exception(listing.error);
  std::vector<std::string> keys;
  for (const auto& o : listing.objects) keys.push_back(o.Key);
  return keys;
}

// Deletes every object of the test bucket.
inline void clearObjects() {
  for (const auto& key : objectKeys("")) trov::cfg.s3->Delete(trov::cfg.S3Storage.Bucket, key);
}

// Empties the tables the catalogue tests fill (the seeded ones stay).
inline void clearCatalogue() {
  for (const char* table : {"mfg_plan", "sku", "def_prod", "client", "inventory", "records", "net_assign"}) {
    trov::db->Exec(fmt::format("DELETE FROM {}", table));
  }
}

// The number of rows of `table`.
inline std::int64_t rowCount(const std::string& table) {
  std::int64_t n = 0;
  rowkit::Scan(trov::db->QueryRow("SELECT COUNT(*) FROM " + table), n);
  return n;
}

inline void prod(int code, const std::string& model, const std::string& cls, const std::string& mtpl = "") {
  trov::db->Exec("INSERT INTO def_prod (code,bom_class,prod,mtpl) VALUES (?,?,?,?)", code, model, cls, mtpl);
}

// An SKU row (edition: the material) with its id.
inline std::int64_t sku(const std::string& cls, int code, const std::string& material, std::optional<std::string> comp,
                        int hver = 0, int sver = 0, int status = 0) {
  return rowkit::InsertRow(*trov::db, "sku",
                           {{"class", cls}, {"prod_code", code}, {"material_id", material}, {"bom_edition", material},
                            {"comp", comp}, {"hw_ver", hver}, {"sw_ver", sver}, {"status", status}, {"creator", "c0ffee"}});
}

inline std::int64_t plan(std::int64_t sku, const std::string& cls, const std::string& batch = "") {
  return rowkit::InsertRow(*trov::db, "mfg_plan",
                           {{"sku", sku}, {"class", cls}, {"plan", 10}, {"batch", batch}, {"creator", "c0ffee"}});
}

// The account row of `login` (ident: its 32 hexadecimal digits).
inline void account(std::uint64_t login, const std::string& name) {
  trov::db->Exec("INSERT INTO client (ident,login,name,role,status) VALUES (?,?,?,0,0)", fmt::format("{:032x}", login),
                 login, name);
}

// The four version-controlled parts of a camera as enabled part SKUs 100000011 to 100000014,
// with their models LS-01, PR-01, MB-01 and CB-01 (product codes 11 to 14).
inline void cameraParts() {
  const char* classes[] = {"lens", "pir", "vuod", "ruod"};
  const char* models[] = {"LS-01", "PR-01", "MB-01", "CB-01"};
  for (int i = 0; i < 4; ++i) {
    prod(11 + i, models[i], classes[i]);
    sku(classes[i], 11 + i, std::to_string(100000011 + i), std::nullopt);
  }
}

// A network assignment row of `name` with `title`.
inline void network(const std::string& name, const std::string& title, int valid = 1, const std::string& ident = "a1") {
  trov::db->Exec("INSERT INTO net_assign (ident,name,title,valid,props) VALUES (?,?,?,?,'{}')", ident, name, title, valid);
}

struct Sheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;  // "" leaves a cell out
};

// Writes a workbook of `sheets`; a text of digits without a leading zero goes in as a number.
inline void bomWorkbook(const std::string& path, const std::vector<Sheet>& sheets) {
  platform::xlsx::testing::Writer w(path);
  for (const auto& sheet : sheets) {
    w.sheet(sheet.name);
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
      for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
        const std::string& text = sheet.rows[r][c];
        if (text.empty()) continue;
        bool number = text.size() < 16 && text.front() != '0' &&
                      text.find_first_not_of("0123456789") == std::string::npos;
        if (number) {
          w.number(static_cast<int>(r), static_cast<int>(c), std::stod(text));
        } else {
          w.text(static_cast<int>(r), static_cast<int>(c), text);
        }
      }
    }
  }
  w.close();
}

// The BOM sheet rows of a camera made of the parts of cameraParts().
inline const std::vector<std::vector<std::string>> kCameraBOM = {
    {"物料编码", "部件标识"}, {"100000011", "lens"}, {"100000012", "pir"}, {"100000013", "vuod"}, {"100000014", "ruod"}};

}  // namespace trov_test
