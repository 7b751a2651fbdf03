// Support of the order and repair tests: the APIs on a real HTTP server on loopback with real
// sessions, the object store on a bucket of the binary's own, and rows of the inventory,
// registrations, networks and grants.
//
//   class Orders : public trov_test::OrderApis {};
//   device("C-1-2381-1", "camera", 0, "plovermast", 1001);   // inventory row and KestID 1001
#pragma once

#include "trov/manufacturing/api_test_support.h"
#include "trov/orders/apis.h"

#include "trov/conf.h"
#include "trov/devices/cache.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace trov_test {

class OrderApis : public CatalogueApis {
 protected:
  static void SetUpTestSuite() {
    CatalogueApis::SetUpTestSuite();
    useObjectStore();
    restle::RouteTables tables{&server_->router()};
    trov::initApiPlaceOrder(tables);
    trov::initApiOrders(tables);
    trov::initApiOrderStatus(tables);
    trov::initApiUIStatus(tables);
    trov::initApiRepairOrder(tables);
    trov::initApiRepairOrders(tables);
    trov::initApiFindSn(tables);
    trov::initApiRepair(tables);
  }
  void SetUp() override {
    CatalogueApis::SetUp();
    clearObjects();
    for (const char* table : {"orders", "order_item", "repair", "repair_item", "kestid", "net_auth", "oplog"}) {
      trov::db->Exec(fmt::format("DELETE FROM {}", table));
    }
    trov::cfg.Upload.Store = store_.path().string();
    // The device tasks of received orders run detached and may outlive a test: their device
    // store lives as long as the binary.
    static platform::xlsx::testing::TempDir* cache = new platform::xlsx::testing::TempDir;
    trov::cfg.CachePath = cache->path().string();
    trov::cfg.Dnload = "http://files.example";
    trov::InitSNCache(*trov::db);
  }

  // The login of the staff member the order and repair suites sign in as.
  static constexpr std::uint64_t kStaff = 13800000001;

  static std::string ident(std::uint64_t login) { return fmt::format("{:032x}", login); }

  // A token of a live session whose account no longer exists.
  static std::string orphanToken(kestlib::Role role, std::uint64_t login) {
    std::string t = token(role, login);
    trov::db->Exec("DELETE FROM client WHERE login=?", login);
    return t;
  }

  // The id of the newest order.
  static std::int64_t lastOrder() {
    std::int64_t id = 0;
    rowkit::Scan(trov::db->QueryRow("SELECT MAX(id) FROM orders"), id);
    return id;
  }

  // The arguments of the newest operation-log row.
  static boost::json::value lastOpArgs() {
    std::string args;
    rowkit::Scan(trov::db->QueryRow("SELECT args FROM oplog ORDER BY id DESC LIMIT 1"), args);
    return boost::json::parse(args);
  }

  // The messages of two replies of `request` sent at the same time.
  static std::vector<std::string> twiceAtOnce(const std::function<Reply()>& request) {
    std::vector<Reply> replies(2);
    std::vector<std::thread> threads;
    for (auto& reply : replies) threads.emplace_back([&] { reply = request(); });
    for (auto& t : threads) t.join();
    return {replies[0].mesg(), replies[1].mesg()};
  }

  // One refused request of a table: its form, the token it is sent with, and the reply's code
  // and, when not empty, its message.
  struct Refusal {
    const char* name;
    std::string form;
    const std::string* t;
    int code;
    std::string mesg;
  };
  static void expectReply(const Reply& r, int code, const std::string& mesg, const char* name) {
    EXPECT_EQ(r.code(), code) << name << ": " << r.body;
    if (!mesg.empty()) {
      EXPECT_EQ(r.mesg(), mesg) << name;
    }
  }

  // The grant `spec` of the account of `login`.
  static void grant(std::uint64_t login, const std::string& spec) {
    trov::db->Exec("INSERT INTO net_auth (ident,spec) VALUES (?,?)", ident(login), spec);
  }

  // An inventory row (created at `created`) and, when `kestid` is not 0, its registration.
  static std::int64_t device(const std::string& serial, const std::string& cls, int status, const std::string& ref,
                             std::uint32_t kestid = 0, const char* created = "2024-03-05 08:07:09") {
    std::int64_t id = rowkit::InsertRow(
        *trov::db, "inventory",
        {{"serial", serial}, {"class", cls}, {"plan", 0}, {"status", status}, {"ref", ref}, {"created", created}});
    if (kestid) {
      trov::db->Exec("INSERT INTO kestid (kestid,type,serial) VALUES (?,?,?)", kestid, cls, serial);
    }
    return id;
  }

  struct Item {
    int status = -1;
    std::string ref;
  };
  static Item inventory(const std::string& serial) {
    Item i;
    rowkit::Scan(trov::db->QueryRow("SELECT status,ref FROM inventory WHERE serial=?", serial), i.status, i.ref);
    return i;
  }

  // Every tracking record as "serial operate memo", in order.
  static std::vector<std::string> records() {
    std::vector<std::string> out;
    for (const auto& r : rowkit::FetchRows(trov::db->Query("SELECT serial,operate,memo FROM records ORDER BY id"))) {
      out.push_back(r.Str("serial") + " " + r.Str("operate") + " " + r.Str("memo"));
    }
    return out;
  }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(store_.path() / name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) {
    std::ifstream in(store_.path() / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  platform::xlsx::testing::TempDir store_;
};

}  // namespace trov_test
