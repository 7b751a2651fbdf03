// The readers of the upload store on the running binary, each given a store file it cannot use:
// a device list, a BOM, SKU and plan documents, firmware and app packages, an annex, an avatar.
// Whatever each answers, its reply names the file by its name in the store, never by the
// store's local path.
#include "tests/harness/trov_process.h"

#include "kestlib/role.h"
#include "kestlib/s3.h"
#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"
#include "platform/httpc/url.h"
#include "platform/xlsx/testing/fixtures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace bb = trov::blackbox;
namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

constexpr std::uint64_t kAdmin = 13900000001;
constexpr const char* kPart = "100000031";  // a part SKU (class "ptt", no parts of its own)

std::string form(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += (out.empty() ? "" : "&") + platform::httpc::escape(name) + "=" + platform::httpc::escape(value);
  }
  return out;
}

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A BOM workbook of `material` whose sheet lists no parts.
void bomWorkbook(const fs::path& path, const std::string& material) {
  platform::xlsx::testing::Writer book(path);
  book.sheet("BOM" + material);
  book.text(0, 0, "物料编码");
  book.text(0, 1, "部件标识");
  book.close();
}

TEST(StoreFiles, RepliesNameStoreFilesByTheirNameInTheStore) {
  // A bucket of this run's own, with a key the test knows, so that it can place an object.
  const std::string bucket = "store" + platform::encoding::hexEncode(platform::crypto::randomBytes(8));
  ASSERT_EQ(platform::httpc::call("PUT", bb::objectStoreEndpoint() + "/" + bucket, 30s).status, 200);
  const std::string cryptKey = platform::crypto::randomBytes(16);
  bb::TrovProcess trov(bb::Config().withObjectStore(bucket, cryptKey));
  ASSERT_TRUE(trov.ready());
  const std::string token = trov.signIn(kAdmin, kestlib::RoleAdmin.bits(), "管理员");
  auto& db = bb::Database::get().pool();
  db.Exec("INSERT INTO def_prod (code,bom_class,prod) VALUES (31,'PT-31','ptt')");
  db.Exec("INSERT INTO sku (class,prod_code,material_id,bom_edition,creator) VALUES ('ptt',31,?,'V1','')", kPart);
  const fs::path store = trov.store();
  {
    // The stored document that the annex fetches.
    platform::xlsx::testing::TempDir dir;
    write(dir / "sub", "stored document");
    kestlib::SetCryptKey(cryptKey);
    auto s3 = kestlib::S3("S3RVER", "S3RVER", bb::objectStoreEndpoint(), "us-east-1");
    ASSERT_FALSE(s3->Upload((dir / "sub").string(), bucket, fmt::format("sku/{}/docs/sub", kPart)));
  }

  struct Case {
    const char* name;
    std::string method;
    std::string route;
    Fields fields;
    std::function<void()> arrange;  // puts the bad file into the store
    int code;                       // of the envelope; 0 for a plain-text reply
    std::string named;              // a part of the reply that names the file, empty for none
  } cases[] = {
      {"a device list that is no workbook", "POST", "/api/ui/order", {{"file", "devices.xlsx"}},
       [&] { write(store / "devices.xlsx", "sn\n1\n"); }, 500, "xlsx: devices.xlsx: not a zip archive"},
      {"a BOM check of a text file", "POST", "/api/mfg/bom/chk", {{"material", kPart}, {"class", "ptt"}, {"bom", "up:text.xlsx"}},
       [&] { write(store / "text.xlsx", "text"); }, 400, "BOM不是一个合法的XLSX文件"},
      {"an SKU of a BOM never uploaded", "POST", "/api/mfg/model",
       {{"class", "ptt"}, {"material", "100000032"}, {"model", "PT-32"}, {"edition", "V1"}, {"bom", "up:gone.xlsx"}}, [] {},
       500, "xlsx: gone.xlsx: "},
      {"an SKU document never uploaded", "POST", "/api/mfg/model",
       {{"class", "ptt"}, {"material", "100000033"}, {"model", "PT-33"}, {"edition", "V1"}, {"bom", "up:bom33.xlsx"},
        {"docs", "up:manual.pdf"}},
       [&] { bomWorkbook(store / "bom33.xlsx", "100000033"); }, 500, "open manual.pdf: "},
      {"a plan of a BOM never uploaded", "POST", "/api/mfg/produce", {{"material", kPart}, {"plan", "1"}, {"bom", "up:gone.xlsx"}},
       [] {}, 500, "xlsx: gone.xlsx: "},
      {"a firmware package that is no archive", "POST", "/api/ui/hardware",
       {{"stype", "station"}, {"vtype", "0"}, {"file", "rom_1.0.zip"}, {"memo", "m"}}, [&] { write(store / "rom_1.0.zip", "text"); }, 400,
       "'rom_1.0.zip'未上传到服务器"},
      {"an upgrade file whose folder is a file", "POST", "/api/ui/hardware",
       {{"stype", "station"}, {"vtype", "1"}, {"file", "ruod_1.0.1"}, {"memo", "m"}},
       [&] {
         write(store / "ruod_1.0.1", "upgrade");
         write(store / "fw1", "a file where the folder goes");
       },
       500, "mkdir fw1/station/ruod: "},
      {"an app package whose folder is a file", "POST", "/api/ui/app/rel", {{"prod", "kestx"}, {"file", "kestx_12.1.0.apk"}},
       [&] {
         write(store / "kestx_12.1.0.apk", "apk");
         write(store / "app", "a file where the folder goes");
       },
       500, "mkdir app/kestx: "},
      {"an annex onto a folder of the store", "GET", "/api/mfg/annex",
       {{"storage", "sku"}, {"kind", "docs"}, {"material", kPart}, {"file", "sub"}},
       [&] { fs::create_directories(store / "sub" / "inner"); }, 500, "sub: "},
      {"an avatar over its size", "POST", "/api/avatar", {{"img", "big.png"}},
       [&] { write(store / "big.png", std::string(70000, 'p')); }, 0, ""},
  };
  const std::string local = trov.dir().string();
  for (const auto& c : cases) {
    c.arrange();
    Fields fields = c.fields;
    fields.emplace_back("t", token);
    platform::httpc::Response reply;
    if (c.method == "GET") {
      reply = trov.get(c.route + "?" + form(fields));
    } else {
      platform::httpc::Headers headers;
      headers.add("Content-Type", "application/x-www-form-urlencoded");
      reply = trov.call(c.method, c.route, form(fields), headers);
    }
    // The call stack of a 500 names build source paths, none of the store's.
    EXPECT_EQ(reply.body.find(local), std::string::npos) << c.name << ": " << reply.body;
    if (c.code != 0) {
      EXPECT_NE(reply.body.find(fmt::format("\"code\": {}", c.code)), std::string::npos) << c.name << ": " << reply.body;
    }
    EXPECT_NE(reply.body.find(c.named), std::string::npos) << c.name << ": " << reply.body;
  }
}

}  // namespace
