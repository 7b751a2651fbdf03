// "/api/cfg/cli": one user account. GET reads an account (one's own, or with the "/user" right
// anybody's) with its roles, grants and avatar, or its identity key for the operator's apps;
// POST creates or changes accounts and their network grants in one transaction, announcing a
// change of grants on "net_auth:<ident>".
#include "trov/networks/apis.h"
#include "trov/conf.h"
#include "trov/feed_marks.h"
#include "trov/store.h"
#include "trov/access/account.h"
#include "trov/access/bcrypt.h"
#include "trov/access/tokens.h"

#include "kestlib/api.h"
#include "kestlib/conf.h"
#include "kestlib/http.h"
#include "kestlib/modules.h"
#include "kestlib/prop.h"
#include "kestlib/pubsub.h"
#include "kestlib/rand.h"
#include "kestlib/reply.h"
#include "kestlib/role.h"
#include "platform/encoding/hex.h"
#include "platform/json/tree.h"
#include "rowkit/rowkit.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace trov {
namespace {

// Held by the account writes that replace grants, from before their transaction to its end.
std::mutex grantWrites;

// The role set of a "roles" text: comma-separated role values, each exactly as given.
kestlib::Role requestedRoles(const std::string& text) {
  std::uint64_t bits = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::uint64_t value = 0;
    const char* end = piece.data() + piece.size();
    auto [stop, error] = std::from_chars(piece.data(), end, value);
    if (piece.empty() || error != std::errc() || stop != end || !kestlib::RoleNames().contains(value)) {
      kestlib::Emit(400, nullptr, fmt::format("'{}'不是合法的角色ID", piece));
    }
    bits |= value;
    if (comma == std::string::npos) return kestlib::Role(bits);
    start = comma + 1;
  }
}

// The grant specs of a "net" text in the order given: trimmed, empty pieces skipped, "*" as "%".
std::vector<std::string> grantSpecs(const std::string& text, const RE2& pattern) {
  std::vector<std::string> specs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string piece(kestlib::trimWhiteSpace(std::string_view(text).substr(start, comma - start)));
    start = comma + 1;
    if (piece.empty()) continue;
    if (piece == "*") {
      specs.emplace_back("%");
    } else if (RE2::FullMatch(piece, pattern)) {
      specs.push_back(piece);
    } else {
      kestlib::Emit(400, nullptr, fmt::format("'{}'不是合法的网络标识", piece));
    }
  }
  return specs;
}

class apiCfgCli final : public kestlib::API {
 public:
  apiCfgCli() : API({.C = true, .G = true, .T = true}), specPattern_("^[AB]:[0-9a-z_.-]{0,32}$") {}

 private:
  void work(kestlib::Call& call) override {
    const std::string& method = call.r.method;
    if (method == "GET") read(call);
    if (method == "POST") write(call);
    kestlib::Emit(405, nullptr, "method not allowed");
  }

  static void read(kestlib::Call& call) {
    const restle::Result& args = call.args;
    const std::uint64_t self = call.caller.login();
    const std::uint64_t target = args.Has("login") ? static_cast<std::uint64_t>(args.Integer("login")) : self;
    if (target != self && !kestlib::hasRight(call.caller.value, "/user")) {
      kestlib::Emit(403, nullptr, "您无权操作他人的账号");
    }
    std::string ident;
    if (!rowkit::Scan(db->QueryRow("SELECT ident FROM client WHERE login=?", target), ident)) {
      kestlib::Emit(404, nullptr, fmt::format("用户'{}'不存在", static_cast<std::int64_t>(target)));
    }
    rowkit::Records rows = rowkit::FetchRows(db->Query("SELECT * FROM client WHERE ident=?", ident));
    if (rows.empty()) kestlib::Emit(404, nullptr, fmt::format("通信标识'{}'不存在", ident));
    const rowkit::Record& row = rows.front();

    boost::json::object account;
    account["name"] = row.Str("name");
    account["status"] = row.Int("status");
    account["type"] = row.Str("type");  // the table has no such column: always ""
    account["ident"] = row.Str("ident");
    account["created"] = kestlib::unixMillis(row.Time("created"));
    account["updated"] = kestlib::unixMillis(row.Time("updated"));
    account["login"] = row.Int("login");
    account["role"] = kestlib::Role(static_cast<std::uint64_t>(row.Int("role"))).Values();
    if (!args.Has("login") && kestlib::fromDevOps(call.r)) {
      account["key"] = platform::encoding::hexEncode(cfg.IDMgr.Load(ident).key);
    } else {
      account["avatar"] = encodeAvatar(row.Str("avatar"));
    }
    boost::json::array grants;
    for (const auto& grant : rowkit::FetchRows(db->Query("SELECT * FROM net_auth WHERE ident=?", ident))) {
      grants.push_back(kestlib::rec2NetAuth(grant).toJSON());
    }
    account["auth"] = grants.empty() ? boost::json::value(nullptr) : boost::json::value(std::move(grants));
    kestlib::Emit(200, platform::json::sortedObject(std::move(account)), "OK");
  }

  void write(kestlib::Call& call) const {
    const restle::Result& args = call.args;
    const std::uint64_t caller = call.caller.value;
    const std::uint64_t self = call.caller.login();
    const std::uint64_t target = args.Integer("login") != 0 ? static_cast<std::uint64_t>(args.Integer("login")) : self;
    // Every scheduler holds the system token: no account write may end its session, and no
    // caller, the system token itself included, gives the system login a row of its own.
    if (target == kSystemLogin) kestlib::Emit(403, nullptr, "系统账户不能修改");
    const bool manager = kestlib::hasRight(caller, "/user");
    const bool own = target == self;
    if (!own && !manager) kestlib::Emit(403, nullptr, "您无权新增或修改用户");

    // bcrypt takes tens of milliseconds: the hash is made before the transaction opens, and a
    // password it refuses fails the request where the hash is used.
    std::optional<std::string> hash;
    std::exception_ptr hashFailure;
    if (std::string password = args.String("password"); !password.empty()) {
      try {
        hash = bcryptHash(password, 10);
      } catch (...) {
        hashFailure = std::current_exception();
      }
    }

    // The account and its grants are written in one transaction that touches only the
    // database: a deadlock that the server breaks runs it again from the start.
    std::vector<std::uint64_t> ended;
    std::string regranted;  // the ident whose grants were replaced
    // Replacing grants locks the gap where an account's grants go (its key is a prefix of
    // theirs): two replacements at once would each wait for the other's gap, run after run
    // while the table is near empty, so they take turns.
    std::unique_lock<std::mutex> granting(grantWrites, std::defer_lock);
    if (args.Has("net") && manager) granting.lock();
    rowkit::RunTx(*db, [&](rowkit::Tx& tx) {
      ended.clear();
      regranted.clear();
      const bool creating = args.Integer("create") == 1;
      // An account of the number that is not removed (status 2 and up) stops a creation. The
      // locking read sees what was committed after this transaction's snapshot was taken.
      auto refuseRegistered = [&](bool locking) {
        std::int64_t registered = 0;
        rowkit::Scan(tx.QueryRow(std::string("SELECT COUNT(*) FROM client WHERE login=? AND status < 2") +
                                     (locking ? " LOCK IN SHARE MODE" : ""),
                                 target),
                     registered);
        if (registered > 0) {
          kestlib::Emit(208, nullptr, fmt::format("'{}'手机好已注册,无法创建账户", static_cast<std::int64_t>(target)));
        }
      };
      if (creating) refuseRegistered(false);

      std::vector<std::string> columns = {"login", "ident"};
      std::vector<rowkit::Value> values = {target, kestlib::createIdent(255)};
      std::vector<std::string> clauses;
      std::vector<rowkit::Value> clauseValues;
      auto set = [&](const char* column, rowkit::Value value, bool clause) {
        columns.emplace_back(column);
        values.push_back(value);
        if (clause) {
          clauses.push_back(std::string(column) + "=?");
          clauseValues.push_back(std::move(value));
        }
      };
      // Clauses go in the order name, status, openid, password, role, as the columns come.
      if (args.Has("name")) {
        std::string name(kestlib::trimWhiteSpace(args.String("name")));
        if (name.empty()) kestlib::Emit(400, nullptr, "用户姓名不能为空");
        set("name", name, true);
      } else {
        set("name", std::string("无名氏"), false);
      }
      std::int64_t status = args.Integer("status");
      bool setsStatus = !own && args.Has("status");
      if (setsStatus) {
        set("status", status, true);
        if (status >= 2) clauses.emplace_back("openid=null");
      }
      if (hashFailure) std::rethrow_exception(hashFailure);
      if (hash) set("password", *hash, true);
      if (args.Has("roles")) {
        kestlib::Role requested = requestedRoles(args.String("roles"));
        std::optional<kestlib::Role> stored;
        if (!own) {
          stored = requested;
        } else if (manager) {
          stored = requested | kestlib::moduleOf("/user").Auth;
        } else if (kestlib::Role(caller).Is(kestlib::RoleDeveloper)) {
          stored = kestlib::RoleDeveloper;
        }
        if (stored) set("role", static_cast<std::int64_t>(stored->bits()), true);
      }

      std::string placeholders = "?";
      for (std::size_t i = 1; i < columns.size(); ++i) placeholders += ",?";
      const std::string insert = fmt::format("INSERT INTO client ({}) VALUES ({})", fmt::join(columns, ","), placeholders);
      holdFeedWrite(tx);
      // A creation inserts a row of its own first: the check above reads no lock, and another
      // writer of the number (a creation, a registration) may have committed since. Its duplicate
      // waits for that writer and then finds the account it made.
      bool inserted = false;
      if (creating) {
        try {
          tx.Exec(insert, values);
          inserted = true;
        } catch (const rowkit::DbError& e) {
          if (e.number() != rowkit::ErDupEntry) throw;
          refuseRegistered(true);
        }
      }
      if (!inserted) {
        values.insert(values.end(), clauseValues.begin(), clauseValues.end());
        std::string updates = clauses.empty() ? std::string("status=status") : fmt::format("{}", fmt::join(clauses, ","));
        tx.Exec(insert + " ON DUPLICATE KEY UPDATE " + updates, values);
      }

      // Only status 0 logs in: the tokens of an account set to any other stop working now, not
      // when they expire. After the write of the row, which an open of a session holds a lock of
      // while it checks the status: an open that committed first is ended here, a later one
      // finds the account disabled.
      if (setsStatus && status != 0) ended = endSessions(tx, target);
      if (args.Has("net") && manager) {
        std::string ident;
        rowkit::Scan(tx.QueryRow("SELECT ident FROM client WHERE login=?", target), ident);
        tx.Exec("DELETE FROM net_auth WHERE ident=?", ident);
        for (const auto& spec : grantSpecs(args.String("net"), specPattern_)) {
          tx.Exec("INSERT INTO net_auth (ident,spec) VALUES (?,?)", ident, spec);
        }
        // The configuration feed selects accounts by `updated`: the new grants reach the
        // schedulers at their next poll.
        tx.Exec("UPDATE client SET updated=NOW(3) WHERE ident=?", ident);
        regranted = ident;
      }
    });
    if (granting.owns_lock()) granting.unlock();
    // Announced once committed, so that a listener reads the new grants.
    if (!regranted.empty()) {
      kestlib::Publish({.Chan = "net_auth:" + regranted, .Time = std::chrono::system_clock::now()});
    }
    forgetSessions(target, ended);
    kestlib::Emit(200, nullptr, "OK");
  }

  const RE2 specPattern_;
};

}  // namespace

void initApiCfgCli(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiCfgCli>();
  api->Init("/api/cfg/cli", {
                                {.Memo = "用户账户管理"},
                                {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                {.Name = "help", .Type = "bool"},
                                {.Name = "login", .Type = "int", .Memo = "需创建/修改的用户账户标识（手机号）"},
                                {.Name = "name", .Memo = "需创建/修改的用户姓名"},
                                {.Name = "status", .Type = "int", .Memo = "账户状态（0=正常；1=禁用）"},
                                {.Name = "password", .Memo = "账户密码"},
                                {.Name = "roles", .Memo = "角色（CSV格式的角色ID）"},
                                {.Name = "net", .Memo = "网络授权（详见文档）"},
                                {.Name = "create", .Type = "int", .Memo = "是否新增账户：0=否;1=是"},
                            });
  restle::Register(api, tables);
}

}  // namespace trov
