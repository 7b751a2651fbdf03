// "/api/cfg/svr": the scheduler registry. GET lists scheduler accounts, POST creates one with a
// new ident of a factory slot or changes the address, ports and status of one, DELETE removes
// an account that carries no network rows.
#include "trov/networks/apis.h"
#include "trov/conf.h"
#include "trov/row_turns.h"
#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/modules.h"
#include "kestlib/rand.h"
#include "kestlib/reply.h"
#include "kestlib/role.h"
#include "rowkit/rowkit.h"

#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include <cctype>
#include <string>
#include <vector>

namespace trov {
namespace {

using restle::Value;

std::optional<std::string> identCheck(const std::optional<Value>& value) {
  if (!value) return "必须是长度为32的16进制字符串（由0-9、a-f构成）";
  const auto& text = std::get<std::string>(*value);
  if (text.size() != 32) return "'ident'的长度必须是32字节";
  for (unsigned char c : text) {
    if (!std::isxdigit(c)) return "'ident'必须是16进制字符串";
  }
  return std::nullopt;
}

// A factory slot, usable only when `id_mgr` holds a master key for it (read at each request).
std::optional<std::string> factoryCheck(const std::optional<Value>& value) {
  if (!value) return "必须是0~254之间的整数";
  auto slot = static_cast<std::uint64_t>(std::get<std::int64_t>(*value));
  if (slot > 254) return "'factory'必须是0~254之间的整数";
  auto found = cfg.IDMgr.find(static_cast<std::uint8_t>(slot));
  if (found == cfg.IDMgr.end() || found->second.empty()) return fmt::format("factory（工厂标识） '{}'未定义", slot);
  return std::nullopt;
}

std::optional<std::string> typeCheck(const std::optional<Value>& value) {
  if (!value) return "A或B";
  const auto& text = std::get<std::string>(*value);
  if (text == "A" || text == "B") return std::nullopt;
  return "'type'必须是'A'或'B'";
}

std::optional<std::string> statusCheck(const std::optional<Value>& value) {
  if (!value) return "必须是0或者1";
  std::int64_t status = std::get<std::int64_t>(*value);
  if (status == 0 || status == 1) return std::nullopt;
  return fmt::format("'{}'不是合法的status（必须是0或者1）", status);
}

// 1 to 65535, compared without sign so that negative values fail too.
restle::Validator portCheck(std::string name) {
  return [name](const std::optional<Value>& value) -> std::optional<std::string> {
    if (!value) return "必须是1~65535之间的整数";
    auto port = static_cast<std::uint64_t>(std::get<std::int64_t>(*value));
    if (port >= 1 && port <= 65535) return std::nullopt;
    return "'" + name + "'必须是1~65535之间的整数";
  };
}

// The columns POST may set, in the order they are taken, with the given first values.
std::vector<std::pair<std::string, rowkit::Value>> givenColumns(const restle::Result& args) {
  std::vector<std::pair<std::string, rowkit::Value>> columns;
  if (args.Has("host")) columns.emplace_back("host", args.String("host"));
  for (const char* name : {"http_port", "tcp_port", "status"}) {
    if (args.Has(name)) columns.emplace_back(name, args.Integer(name));
  }
  return columns;
}

class apiCfgSvr final : public kestlib::API {
 public:
  apiCfgSvr() : API({.C = true, .G = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    const restle::Result& args = call.args;
    const std::string& method = call.r.method;
    // Customers and developers see the type-B schedulers their networks may live on; everything
    // else is the network managers'.
    bool listsTypeB = method == "GET" && args.Has("type") && args.String("type") == "B";
    bool allowed = listsTypeB ? kestlib::Role(call.caller.value).Is(kestlib::RoleCustomer | kestlib::RoleDeveloper)
                              : kestlib::hasRight(call.caller.value, "network");
    if (!allowed) kestlib::Emit(403, nullptr, "您没有网络管理权限");

    if (method == "GET") list(args);
    if (method == "POST") save(args);
    if (method == "DELETE") remove(args);
  }

  static void list(const restle::Result& args) {
    std::vector<std::string> conditions;
    std::vector<rowkit::Value> values;
    if (args.Has("type")) {
      conditions.emplace_back("type=?");
      values.emplace_back(args.String("type"));
    }
    if (args.Has("status")) {
      conditions.emplace_back("status=?");
      values.emplace_back(args.Integer("status"));
    }
    std::string query = "SELECT * FROM scheduler";
    if (!conditions.empty()) query += " WHERE " + fmt::format("{}", fmt::join(conditions, " AND "));
    rowkit::Records rows = rowkit::FetchRows(db->Query(query, values));
    boost::json::value data = rows.empty() ? boost::json::value(nullptr) : boost::json::value_from(rows);
    kestlib::Emit(200, std::move(data), fmt::format("{} schedulers", rows.size()));
  }

  static void save(const restle::Result& args) {
    std::string ident = args.String("ident");
    auto columns = givenColumns(args);
    if (!ident.empty()) {
      // A change of a registered account: an UPDATE of the given columns only, so that a strict
      // server never sees an insert without `type`, and an unknown ident stores nothing.
      std::string clauses;
      std::vector<rowkit::Value> values;
      for (auto& [name, value] : columns) {
        clauses += (clauses.empty() ? "" : ",") + name + "=?";
        values.push_back(std::move(value));
      }
      if (clauses.empty()) clauses = "status=status";
      values.emplace_back(ident);
      // The row's turn first: a type-A network write share-locks the row while it waits on the
      // scheduler, and this waits for it holding no connection.
      RowTurns turn({schedulerRowKey(ident)});
      rowkit::RunTx(*db, [&](rowkit::Tx& tx) {
        if (tx.Exec("UPDATE scheduler SET " + clauses + " WHERE ident=?", values).RowsAffected() == 0) {
          kestlib::Emit(404, nullptr, fmt::format("通信标识'{}'不存在", ident));
        }
      });
      kestlib::Emit(200, nullptr, fmt::format("通信标识'{}'已更新", ident));
    }

    if (!args.Has("factory")) kestlib::Emit(400, nullptr, "新建通信标识时需要'factory'参数");
    if (!args.Has("type")) kestlib::Emit(400, nullptr, "新建通信标识时需要'type'参数");
    std::string created = kestlib::createIdent(static_cast<std::uint8_t>(args.Integer("factory")));
    std::vector<std::string> names = {"ident", "type"};
    std::vector<rowkit::Value> values = {created, args.String("type")};
    std::string clauses;
    std::vector<rowkit::Value> updates;
    for (auto& [name, value] : columns) {
      names.push_back(name);
      values.push_back(value);
      clauses += (clauses.empty() ? "" : ",") + name + "=?";
      updates.push_back(std::move(value));
    }
    if (clauses.empty()) clauses = "status=status";
    std::string placeholders = "?";
    for (std::size_t i = 1; i < names.size(); ++i) placeholders += ",?";
    values.insert(values.end(), updates.begin(), updates.end());
    rowkit::RunTx(*db, [&](rowkit::Tx& tx) {
      tx.Exec(fmt::format("INSERT INTO scheduler ({}) VALUES ({}) ON DUPLICATE KEY UPDATE {}", fmt::join(names, ","),
                          placeholders, clauses),
              values);
    });
    kestlib::Emit(200, nullptr, fmt::format("成功创建通信标识'{}'", created));
  }

  static void remove(const restle::Result& args) {
    std::string ident = args.String("ident");
    if (ident.empty()) kestlib::Emit(400, nullptr, "'ident'不能为空");
    // The row's turn first, as for a change.
    RowTurns turn({schedulerRowKey(ident)});
    rowkit::RunTx(*db, [&](rowkit::Tx& tx) {
      // The row is locked before the count: a network write that share-locks it waits, so no
      // network is placed on a scheduler while it goes.
      tx.Query("SELECT ident FROM scheduler WHERE ident=? FOR UPDATE", ident);
      std::int64_t networks = 0;
      rowkit::Scan(tx.QueryRow("SELECT COUNT(*) cnt FROM net_assign WHERE ident=?", ident), networks);
      if (networks > 0) kestlib::Emit(423, nullptr, fmt::format("账户{}下有网络，不能删除", ident));
      tx.Exec("DELETE FROM scheduler WHERE ident=?", ident);
    });
    kestlib::Emit(200, nullptr, "OK");
  }
};

}  // namespace

void initApiCfgSvr(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiCfgSvr>();
  api->Init("/api/cfg/svr",
            {
                {.Memo = "获取/配置Scheduler账户参数"},
                {.Name = "t", .Required = true, .Memo = "访问令牌"},
                {.Name = "help", .Type = "bool"},
                {.Name = "ident",
                 .Check = identCheck,
                 .Memo = "需修改的标识（长度为32的十六进制字符串形式），不提供表示需新建标识"},
                {.Name = "factory", .Type = "int", .Check = factoryCheck, .Memo = "需新建的标识的工厂代号"},
                {.Name = "type", .Check = typeCheck, .Memo = "需新建的标识类型"},
                {.Name = "status", .Type = "int", .Check = statusCheck, .Memo = "账户状态（0=正常；1=禁用）"},
                {.Name = "host", .Memo = "外网服务IP或域名"},
                {.Name = "http_port", .Type = "int", .Check = portCheck("http_port"), .Memo = "外网HTTP服务端口"},
                {.Name = "tcp_port", .Type = "int", .Check = portCheck("tcp_port"), .Memo = "外网TCP服务端口"},
            });
  restle::Register(api, tables);
}

}  // namespace trov
