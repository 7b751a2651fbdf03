// "/api/ui/orders": 100-row pages of 100,000 shipping orders (three items each, of two hardware
// kinds) through the whole request path on loopback, against the floor of the same run: the
// list's three statements (the count, the page, the device counts of the page) run through
// rowkit on the same pool. Prints the p99 of each over the same pages and their ratio
// (list / statements; the aim is at most 3). Needs the private MariaDB.
//
//   build/bench/orders/bench_orders [requests]
#include "bench/support/service.h"

#include "trov/orders/apis.h"
#include "trov/startup.h"
#include "trov/store.h"
#include "trov/access/tokens.h"

#include "kestlib/role.h"
#include "logra/log.h"
#include "logra/rotate.h"
#include "platform/httpc/client.h"
#include "platform/httpd/server.h"
#include "rowkit/exec.h"
#include "rowkit/rows.h"
#include "token/token.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kOrders = 100000;
constexpr int kLimit = 100;


// Inserts `rows` (each of `columns.size()` values) into `table` with one statement.
void insertMany(const std::string& table, const std::string& columns, std::size_t width,
                const std::vector<rowkit::Value>& values) {
  std::string one = "(" + rowkit::placeholderList(width) + ")";
  std::string sql = "INSERT INTO " + table + " (" + columns + ") VALUES " + one;
  for (std::size_t n = width; n < values.size(); n += width) sql += "," + one;
  trov::db->Exec(sql, values);
}

// The orders, their items and the items' inventory rows, in batches of 1000 orders.
void fill() {
  std::vector<rowkit::Value> orders, items, inventory;
  for (int i = 1; i <= kOrders; ++i) {
    const std::string client = fmt::format("B:{}", i % 50);
    for (rowkit::Value v : {rowkit::Value(i), rowkit::Value(client), rowkit::Value(fmt::format("SF{}", i)),
                            rowkit::Value(fmt::format("2024-01-01 00:00:{:02}.{:03}", i / 1000 % 60, i % 1000))}) {
      orders.push_back(std::move(v));
    }
    for (int k = 0; k < 3; ++k) {
      std::string serial = fmt::format("C-{}-{}", i, k);
      items.insert(items.end(), {rowkit::Value(i), rowkit::Value(serial), rowkit::Value(k + 1)});
      inventory.insert(inventory.end(),
                       {rowkit::Value(serial), rowkit::Value(k == 2 ? "station" : "camera"), rowkit::Value(client),
                        rowkit::Value(0), rowkit::Value(2)});
    }
    if (i % 1000 == 0) {
      insertMany("orders", "id,client,waybill,delivered", 4, orders);
      insertMany("order_item", "order_id,serial,seq", 3, items);
      insertMany("inventory", "serial,class,ref,plan,status", 5, inventory);
      orders.clear();
      items.clear();
      inventory.clear();
    }
  }
  trov::db->Exec("UPDATE orders SET courier='sfx',status=1");
  for (int n = 0; n < 50; ++n) {
    trov::db->Exec("INSERT INTO net_assign (ident,name,title,valid,props) VALUES ('a1',?,?,1,'{}')",
                   fmt::format("B:{}", n), fmt::format("网络{}", n));
  }
}

double p99(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The three statements of one page, as the list runs them.
void statements(std::int64_t page) {
  std::int64_t total = 0;
  rowkit::Scan(trov::db->QueryRow("SELECT COUNT(*) FROM orders o WHERE o.type=?", 0), total);
  rowkit::Records rows = rowkit::FetchRows(trov::db->Query(
      "SELECT o.id,o.client,o.courier,o.waybill,o.memo,o.status,o.delivered,o.updated,c.name AS courier_cn,"
      "(SELECT n.title FROM net_assign n WHERE n.name=o.client ORDER BY n.valid DESC LIMIT 1) AS title "
      "FROM orders o LEFT JOIN courier c ON c.id=o.courier WHERE o.type=? ORDER BY o.delivered DESC LIMIT ? OFFSET ?",
      0, kLimit, kLimit * (page - 1)));
  std::vector<rowkit::Value> ids;
  for (const auto& row : rows) ids.emplace_back(row.Int("id"));
  rowkit::FetchRows(trov::db->Query(
      "SELECT oi.order_id,h.name,COUNT(*) AS n FROM order_item oi JOIN inventory i ON i.serial=oi.serial "
      "JOIN def_hw h ON h.prod=i.class WHERE oi.order_id IN (" +
          rowkit::placeholderList(ids.size()) + ") GROUP BY oi.order_id,h.name",
      ids));
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::stoi(argv[1]) : 200;
  try {
    char logs[] = "/tmp/bench-orders-XXXXXX";
    if (::mkdtemp(logs) == nullptr) throw std::runtime_error("mkdtemp failed");
    logra::Setup(logs, 0, 0);  // the request log goes to files, as in the service
    bench::openDatabase();
    token::Start();
    trov::initSessions();
    trov::installTokenCheck();
    fill();
    const std::uint64_t login = 13800138000;
    trov::db->Exec("INSERT INTO client (ident,login,name,role,status) VALUES (?,?,'bench',?,0)",
                   fmt::format("{:032x}", login), login, kestlib::RoleOperator.bits());
    trov::db->Exec("INSERT INTO net_auth (ident,spec) VALUES (?,'%')", fmt::format("{:032x}", login));
    const std::string t = trov::genToken(kestlib::RoleOperator, login, "bench", "*").first;
    platform::httpd::Router router;
    trov::initApiOrders({&router});
    platform::httpd::ServerOptions options;
    options.errorLog = [](const std::string&) {};
    platform::httpd::Server server(router, options);
    server.listen(0, "127.0.0.1");
    server.start();
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pages(1, kOrders / kLimit);
    std::vector<int> chosen(requests);
    for (int& p : chosen) p = pages(random);
    std::vector<double> api, floor;
    for (int round = 0; round < 2; ++round) {  // the first round warms both up
      api.clear();
      floor.clear();
      for (int page : chosen) {
        auto start = Clock::now();
        statements(page);
        floor.push_back(since(start));
        start = Clock::now();
        auto reply = platform::httpc::call(
            "GET", fmt::format("http://127.0.0.1:{}/api/ui/orders?limit={}&page={}&t={}", server.port(), kLimit, page, t),
            std::chrono::seconds(60));
        api.push_back(since(start));
        if (reply.status != 200 || reply.body.find("\"code\": 200") == std::string::npos) {
          std::cerr << "bench_orders: " << reply.status << " " << reply.body.substr(0, 200) << "\n";
          return 1;
        }
      }
    }
    std::cout << fmt::format("/api/ui/orders, {} pages of {} of {} orders: p99 {:.2f} ms; its three statements p99 "
                             "{:.2f} ms; ratio {:.2f} (aim: at most 3)\n",
                             requests, kLimit, kOrders, p99(api), p99(floor), p99(api) / p99(floor))
              << std::flush;
    server.shutdown(std::chrono::seconds(5));
  } catch (const std::exception& e) {
    std::cerr << "bench_orders: " << e.what() << "\n";
    return 1;
  }
  std::_Exit(0);
}
