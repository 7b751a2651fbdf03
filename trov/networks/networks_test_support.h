// Support of the suites of the network registry, the scheduler registry, the feed and the status
// report: their handlers beside the access APIs on a real HTTP server on loopback over this binary's test
// database (AccessApis), the event bus started,
// real access tokens, an upload store in a folder of the test, and fake schedulers with their
// registry rows.
//
//   class Registry : public trov_test::NetworkApis {};
//   std::string t = signIn(13800000001, kestlib::RoleCustomer);
//   auto e = call("POST", "/api/cfg/net", form({{"t", t}, {"name", "B:"}, {"title", "x"}}));
#pragma once

#include "kestlib/pubsub.h"
#include "kestlib/role.h"
#include "rowkit/rowkit.h"
#include "tests/fakes/scheduler.h"
#include "trov/access/api_test_support.h"
#include "trov/access/tokens.h"
#include "trov/conf.h"
#include "trov/networks/apis.h"
#include "trov/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace trov_test {

class NetworkApis : public AccessApis {
 protected:
  static void SetUpTestSuite() {
    AccessApis::SetUpTestSuite();
    kestlib::StartEventBus();
    store_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                       ("trov-networks-" + std::to_string(::getpid())));
    restle::RouteTables tables{&server_->router()};
    trov::initApiCfgNet(tables);
    trov::initApiCfgSvr(tables);
    trov::initApiSysCfg(tables);
    trov::initApiReport(tables);
  }
  static void TearDownTestSuite() {
    AccessApis::TearDownTestSuite();
    std::filesystem::remove_all(*store_);
    delete store_;
  }
  void SetUp() override {
    AccessApis::SetUp();
    for (const char* table : {"net_assign", "net_auth", "scheduler"}) trov::db->Exec(std::string("DELETE FROM ") + table);
    std::filesystem::remove_all(*store_);
    std::filesystem::create_directories(*store_);
    trov::cfg.Upload.Store = store_->string();
  }

  // A token of a new session of `login` with `role`, and its `client` row (ident identOf)
  // when it has none. A disabled account gets no session: the row takes `status` once the
  // session is open.
  static std::string signIn(std::uint64_t login, kestlib::Role role, int status = 0) {
    trov::db->Exec("INSERT IGNORE INTO client (ident,login,role,name) VALUES (?,?,?,?)", identOf(login), login,
                   role.bits(), "用户");
    std::string token = trov::genToken(role, login, "用户", "").first;
    if (status != 0) trov::db->Exec("UPDATE client SET status=? WHERE login=?", status, login);
    return token;
  }

  // A file `name` with `text` in the upload store's root.
  static void upload(const std::string& name, const std::string& text) { std::ofstream(*store_ / name) << text; }
  static std::filesystem::path cover(const std::string& network) { return *store_ / "res" / network / "cover.jpg"; }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The rows of `net_assign` named `name`, each with its props parsed.
  static rowkit::Records rowsOf(const std::string& name) {
    return rowkit::FetchRows(trov::db->Query("SELECT * FROM net_assign WHERE name=? ORDER BY ident", name));
  }
  static bj::value propsOf(const rowkit::Record& row) { return bj::parse(row.Str("props")); }

  static inline std::filesystem::path* store_ = nullptr;
};

}  // namespace trov_test
