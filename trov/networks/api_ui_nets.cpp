// "/api/ui/nets": the paged, filtered list of live networks. Type-A lists follow the caller's
// grants; type-B lists hold the caller's own networks, each with the node summary its
// scheduler reports.
#include "trov/networks/apis.h"
#include "trov/networks/sched_addr.h"
#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/conf.h"
#include "kestlib/modules.h"
#include "kestlib/prop.h"
#include "kestlib/reply.h"
#include "kestlib/role.h"
#include "kestlib/scheduler.h"
#include "platform/json/encode.h"
#include "platform/stack/stack.h"
#include "rowkit/rowkit.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace trov {
namespace {

using restle::Value;

// With no value it returns the text that describes what is accepted; with one, nullopt accepts and
// any other result is the failure message. The match is exact, so "a" and the empty string fail.
std::optional<std::string> typeCheck(const std::optional<Value>& value) {
  if (!value) return "'A'或'B'";
  const auto& text = std::get<std::string>(*value);
  if (text == "A" || text == "B") return std::nullopt;
  return fmt::format("'{}'不是合法的网络类型（必须为A或B）", text);
}

// Same contract as typeCheck. 0 fails here although it is the default in the table, so work()
// still has to cope with a page of 0.
std::optional<std::string> pageCheck(const std::optional<Value>& value) {
  if (!value) return "最小为1的整数";
  std::int64_t page = std::get<std::int64_t>(*value);
  if (page > 0) return std::nullopt;
  return fmt::format("'{}'不是合法的页码（必须是大于0的整数）", page);
}

// Both ends count: 1 and 100 pass, 0 and 101 fail. The table's default of 0 lies outside the range
// and means "no paging" to work().
std::optional<std::string> limitCheck(const std::optional<Value>& value) {
  if (!value) return "1~100之间的整数";
  std::int64_t limit = std::get<std::int64_t>(*value);
  if (limit >= 1 && limit <= 100) return std::nullopt;
  return fmt::format("最多返回条数（{}）不合法，必须在1~100之间", limit);
}

// limit × (page − 1), saturating at the largest offset instead of wrapping.
std::int64_t pageOffset(std::int64_t limit, std::int64_t page) {
  std::int64_t offset = 0;
  // work() passes a page of at least 1, so page - 1 is never negative. Page 3 at 20 per page gives
  // 20 × 2 = 40; a product beyond 64 bits would otherwise reach the database as a wrapped,
  // possibly negative offset.
  if (__builtin_mul_overflow(limit, page - 1, &offset)) return std::numeric_limits<std::int64_t>::max();
  return offset;
}

// The WHERE clause of the list with its arguments.
struct Filter {
  // Starting with a condition lets each later clause begin with " AND ", whichever of them are
  // added.
  std::string sql = " WHERE valid=1";
  // Bound by position: the order here must be that of the question marks in `sql`.
  std::vector<rowkit::Value> args;
  // For clauses with exactly one placeholder. Those with none or several change `sql` and `args`
  // directly and must keep the two in step.
  void add(std::string clause, rowkit::Value arg) {
    sql += clause;
    args.push_back(std::move(arg));
  }
};

// The specs of the grants of the caller's account, in the order the database returns them.
std::vector<std::string> grantsOf(std::uint64_t login) {
  std::vector<std::string> specs;
  // An unknown login makes the subquery NULL, which equals no ident, so the result is empty rather
  // than an error.
  rowkit::Rows rows = db->Query("SELECT spec FROM net_auth WHERE ident=(SELECT ident FROM client WHERE login=?)", login);
  for (const auto& row : rows.Data()) specs.push_back(row.at(0).value_or(""));
  return specs;
}

// The node summary of a type-B network from its scheduler, as compact JSON text.
std::string nodeSummary(const std::string& token, const kestlib::NetSpec& spec) {
  auto found = spec.Props.find("network");
  std::string network = found != spec.Props.end() ? found->second : "";
  SchedulerLogin at = getSchedulerAddr(token, network);
  kestlib::HttpReply envelope = askScheduler(
      at, {.path = {"api", "node", "summary"}, .query = {{"network", network}}, .timeout = kViewCallTimeout});
  // work() does not catch this, so one bad summary fails the whole list instead of leaving a gap
  // in it.
  if (!envelope.Data.is_object()) {
    throw platform::stack::TracedError("scheduler '" + at.addr.ident + "': node summary is not an object");
  }
  return platform::json::encode(envelope.Data, {.indent = 0, .newline = false});
}

// Answers in one pass: check the right, build a single Filter, count with it, read the page with
// it, then ask the schedulers about type-B rows. It keeps no state between requests.
class apiNets final : public kestlib::API {
 public:
  apiNets() : API({.C = true, .G = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    const restle::Result& args = call.args;
    const std::uint64_t caller = call.caller.value;
    const std::string type = args.String("type");
    // A request that names no type takes the second branch and needs the same right as type A.
    bool allowed = type == "B" ? kestlib::Role(caller).Is(kestlib::RoleCustomer | kestlib::RoleDeveloper)
                               : kestlib::hasRight(caller, "/network/list");
    if (!allowed) kestlib::Emit(403, nullptr, "您无权查看网络列表");

    Filter filter;
    std::string title(kestlib::trimWhiteSpace(args.String("title")));
    if (!title.empty()) {
      // "=lab" asks for the title "lab" exactly; the rest of the text is compared as it stands,
      // stars included.
      if (title.front() == '=') {
        filter.add(" AND title=?", title.substr(1));
      } else {
        for (char& c : title) {
          if (c == '*') c = '%';
        }
        // "lab*" has become "lab%" and matches only at the start; plain "lab" becomes "%lab%" and
        // matches anywhere. A percent sign typed by the caller also counts as a wildcard.
        if (title.find('%') == std::string::npos) title = "%" + title + "%";
        filter.add(" AND title LIKE ?", title);
      }
    }
    // The type is the prefix of the name, "B" giving "B:%". Without the Has test a missing type
    // would not leave the list unfiltered.
    if (args.Has("type")) filter.add(" AND name LIKE ?", type + ":%");
    if (type == "B") filter.add(" AND owner=?", call.caller.login());
    if (type == "A") {
      std::vector<std::string> specs = grantsOf(call.caller.login());
      // Must end the request: the IN list below opens with one placeholder and would have no
      // argument for it.
      if (specs.empty()) kestlib::Emit(404, nullptr, "您的网络授权为空");
      // A grant of exactly "%" covers every network, so no name clause is added.
      if (std::find(specs.begin(), specs.end(), "%") == specs.end()) {
        std::string in = " AND name IN (?";
        // One placeholder per grant: three grants give "IN (?,?,?)", and the arguments follow in
        // the same order.
        for (std::size_t i = 1; i < specs.size(); ++i) in += ",?";
        filter.sql += in + ")";
        filter.args.insert(filter.args.end(), specs.begin(), specs.end());
      }
    }
    // Joined by AND to the grants or the owner, so naming a network outside them finds nothing.
    if (std::string name = args.String("name"); !name.empty()) filter.add(" AND name=?", name);
    // Has tells online=0 from a missing parameter. Rows whose props lack "online" yield NULL and
    // match neither value.
    if (args.Has("online")) {
      filter.sql += std::string(" AND JSON_UNQUOTE(JSON_EXTRACT(props,'$.online'))=") + (args.Bool("online") ? "1" : "0");
    }

    std::int64_t total = 0;
    // Counted before paging, so `total` covers all matching rows, not just those returned.
    rowkit::Scan(db->QueryRow("SELECT COUNT(*) FROM net_assign" + filter.sql, filter.args), total);

    std::string page;
    std::vector<rowkit::Value> pageArgs = filter.args;
    if (std::int64_t limit = args.Integer("limit"); limit > 0) {
      // The name breaks ties between equal creation times, which keeps rows in place from one page
      // to the next. Without a limit the list comes whole and in no set order.
      page = " ORDER BY created DESC,name LIMIT ? OFFSET ?";
      pageArgs.emplace_back(limit);
      pageArgs.emplace_back(pageOffset(limit, std::max<std::int64_t>(args.Integer("page"), 1)));
    }
    // Read whole before any scheduler is called: no pool connection waits on a peer.
    rowkit::Records rows = rowkit::FetchRows(db->Query("SELECT * FROM net_assign" + filter.sql + page, pageArgs));

    boost::json::array list;
    const std::string token = args.String("t");
    for (const auto& row : rows) {
      kestlib::NetSpec spec = kestlib::rec2NetSpec(row);
      // One call per row, one after the other: a page of 100 networks makes 100 scheduler calls.
      if (type == "B") spec.Props["summary"] = nodeSummary(token, spec);
      list.push_back(spec.toJSON());
    }
    boost::json::object data;
    // A page past the end gives a null list beside a total above 0.
    data["list"] = list.empty() ? boost::json::value(nullptr) : boost::json::value(std::move(list));
    data["total"] = total;
    kestlib::Emit(200, std::move(data), "OK");
  }
};

}  // namespace

void initApiNets(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiNets>();
  api->Init("/api/ui/nets",
            {
                {.Memo = "获取网络列表"},
                {.Name = "t", .Required = true, .Memo = "访问令牌"},
                {.Name = "title", .Memo = "名称匹配模式"},
                {.Name = "name", .Memo = "网络标识"},
                {.Name = "online", .Type = "bool", .Memo = "在线状态（0=离线；1=在线，不传表示全部）"},
                {.Name = "type", .Check = typeCheck, .Memo = "网络类型"},
                {.Name = "page", .Type = "int", .Default = std::int64_t{0}, .Check = pageCheck, .Memo = "返回的页码"},
                {.Name = "limit", .Type = "int", .Default = std::int64_t{0}, .Check = limitCheck, .Memo = "每页返回条数"},
                {.Name = "help", .Type = "bool"},
            });
  restle::Register(api, tables);
}

}  // namespace trov
