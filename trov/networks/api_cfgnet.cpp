// "/api/cfg/net": the network registry. GET lists live networks, POST creates or changes one
// (placing its cover image), DELETE retires one once its scheduler reports it empty.
#include "trov/networks/apis.h"
#include "trov/networks/net_assign.h"
#include "trov/networks/resources.h"
#include "trov/networks/sched_tokens.h"
#include "trov/feed_marks.h"
#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/conf.h"
#include "kestlib/modules.h"
#include "kestlib/prop.h"
#include "kestlib/pubsub.h"
#include "kestlib/reply.h"
#include "kestlib/role.h"
#include "kestlib/scheduler.h"
#include "platform/json/tree.h"
#include "platform/stack/stack.h"
#include "rowkit/rowkit.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace trov {
namespace {

using restle::Value;

// Stays null until initApiCfgNet points it at its static pattern; nameCheck dereferences it
// without a test, so it must be set before the route is registered.
const RE2* networkName = nullptr;  // compiled by initApiCfgNet

// Contract shared by the checks below: with no value they return the wording of the rule, with an
// acceptable value nullopt, and with a bad one the refusal text.
std::optional<std::string> typeCheck(const std::optional<Value>& value) {
  if (!value) return "A或B";
  const auto& text = std::get<std::string>(*value);
  if (text == "A" || text == "B") return std::nullopt;
  return fmt::format("'{}'不是合法的type（必须是A或B）", text);
}

std::optional<std::string> identCheck(const std::optional<Value>& value) {
  if (!value) return "必须是长度为32的16进制字符串（由0-9、a-f构成）";
  const auto& text = std::get<std::string>(*value);
  if (text.size() != 32) return "'ident'的长度必须为32字节";
  // The unsigned type matters: std::isxdigit is undefined for negative values, which a plain char
  // holds for bytes above 127 on platforms where it is signed.
  for (unsigned char c : text) {
    if (!std::isxdigit(c)) return "'ident'必须是16进制字符串";
  }
  return std::nullopt;
}

std::optional<std::string> nameCheck(const std::optional<Value>& value) {
  if (!value) return "需符合正则表达式：^[AB]:[0-9a-z_.-]{0,32}$";
  // FullMatch ties the pattern to the whole text. A bare "B:" passes, since the suffix may be
  // empty, and save uses it to ask for a new number; "B:7" names a network in full.
  if (RE2::FullMatch(std::get<std::string>(*value), *networkName)) return std::nullopt;
  return "网络标识需符合正则表达式 ^[AB]:[0-9a-z_.-]{1,32}$";
}

std::optional<std::string> propCheck(const std::optional<Value>& value) {
  if (!value) return "格式：key:val（key必须是长度不超过32的标识符，val不得包含空格，为空表示删除该key）";
  const auto& text = std::get<std::string>(*value);
  if (text.empty()) return std::nullopt;
  try {
    // Parsed for its exception alone and thrown away; work parses the text again into the
    // properties it uses.
    kestlib::Prop scratch;
    scratch.Parse(text, kestlib::PropComma);
    return std::nullopt;
  } catch (const std::exception&) {
    return fmt::format("属性设置'{}'不合法，必须是key:val格式，key必须是长度不超过32的标识符，val为空表示删除该key）", text);
  }
}

// One listed network, a map in byte order of its keys.
boost::json::object networkItem(const rowkit::Record& row) {
  boost::json::object item;
  item["created"] = kestlib::unixMillis(row.Time("created"));
  item["name"] = row.Str("name");
  item["owner"] = row.Str("owner");
  // The properties are built aside and put in the item last, so a failure part way leaves no
  // half-filled `props`; the rest of the network is still listed.
  try {
    boost::json::object props;
    for (auto& [key, value] : kestlib::Prop::fromStored(row.Str("props"))) props[key] = value;
    item["props"] = platform::json::sortedObject(std::move(props));
  } catch (const std::exception&) {
    // Stored properties that are not an object of texts are left out.
  }
  boost::json::object scheduler;
  scheduler["biz_addr"] = row.Str("biz_addr");
  scheduler["host"] = row.Str("host");
  scheduler["http_port"] = row.Str("http_port");
  scheduler["ident"] = row.Str("ident");
  scheduler["tcp_port"] = row.Str("tcp_port");
  item["scheduler"] = std::move(scheduler);
  item["title"] = row.Str("title");
  item["updated"] = kestlib::unixMillis(row.Time("updated"));
  return item;
}

// Ends the request unless the caller may manage the named network. Type-B names need the customer
// or the developer role, either being enough, and other names need the "network" right. Ownership
// of a type-B network is left to the later steps.
void checkAuth(const kestlib::Caller& caller, const std::string& name) {
  if (name.empty()) kestlib::Emit(400, nullptr, "缺少'name'");
  if (name.starts_with("B:")) {
    if (!kestlib::Role(caller.value).Is(kestlib::RoleCustomer | kestlib::RoleDeveloper)) {
      kestlib::Emit(403, nullptr, "您的身份不能管理网络");
    }
    return;
  }
  if (!kestlib::hasRight(caller.value, "network")) kestlib::Emit(403, nullptr, "您没有网络管理权限");
}

// Asks the scheduler of the live network `name` how many valid nodes it has, with the token
// that scheduler presented to the feed; ends the request unless it has none.
void checkNetEmptyness(const std::string& name) {
  rowkit::Records rows = rowkit::FetchRows(
      db->Query("SELECT a.ident ident,s.host host,s.http_port http_port FROM net_assign a "
                "JOIN scheduler s ON s.ident=a.ident WHERE a.name=? AND a.valid=1 LIMIT 1",
                name));
  // No live row means there is no scheduler to ask, so deleting an unknown or already retired name
  // goes on to the next step.
  if (rows.empty()) return;
  kestlib::SchedulerAddr at = kestlib::schedulerAddr(rows.front());
  auto token = schedulerTokens().Get(at.ident);
  // Without the token the count cannot be had, and the deletion is refused instead of done
  // unchecked.
  if (!token) kestlib::Emit(412, nullptr, "缺少访问该网络所属调度服务的令牌");
  // One entry per page suffices, because the answer's `total` is read and the nodes themselves are
  // not.
  auto answer = kestlib::callScheduler(at, {.path = {"api", "node"},
                                            .query = {{"t", *token}, {"network", name}, {"valid", "1"},
                                                      {"page", "1"}, {"perpage", "1"}}});
  // Two layers can fail: the HTTP status first, then the code inside the envelope, which is
  // relayed to the caller.
  kestlib::requireStatus200(answer);
  kestlib::HttpReply envelope = kestlib::decodeEnvelope(answer.body);
  if (envelope.Code != 200) kestlib::relay(std::move(envelope));
  const auto* data = envelope.Data.if_object();
  const boost::json::value* total = data ? data->if_contains("total") : nullptr;
  // A missing or non-numeric total, such as the text "1", must not pass for zero, so it fails the
  // request before the comparison below.
  if (!total || !total->is_number()) {
    throw platform::stack::TracedError("scheduler '" + at.ident + "' answered no node count for " + name);
  }
  if (total->to_number<double>() > 0) kestlib::Emit(412, nullptr, "网络非空（包含有效节点）");
}

// Retires the network by clearing `valid`; the row stays, so its number remains taken and a later
// POST of the name can revive it.
void deleteNetAssign(const std::string& name, std::uint64_t owner) {
  if (name.starts_with("B:")) {
    std::int64_t owned = 0;
    // The count ignores `valid`, so an owner's retired network passes, while an unknown type-B
    // name gives 0 and is refused like someone else's.
    rowkit::Scan(db->QueryRow("SELECT COUNT(*) FROM net_assign WHERE name=? AND owner=?", name, owner), owned);
    if (owned == 0) kestlib::Emit(403, nullptr, "只有网络的属主才能删除");
  }
  rowkit::RunTx(*db, [&](rowkit::Tx& tx) {
    holdFeedWrite(tx);
    tx.Exec("UPDATE net_assign SET valid=0 WHERE name=?", name);
  });
}

class apiCfgNet final : public kestlib::API {
 public:
  apiCfgNet() : API({.C = true, .G = true, .T = true}) {}

 private:
  // Emit ends the request by not returning, which is why the method tests below need no else and
  // the final 405 is reached for other methods alone.
  void work(kestlib::Call& call) override {
    const restle::Result& args = call.args;
    std::string name = args.String("name");
    std::string ident = args.String("ident");
    kestlib::Prop props;
    props.Parse(args.String("prop"), kestlib::PropComma);
    for (const char* key : {"ident", "name", "title"}) {
      // Has is false for a key given with an empty value, so "title:" passes here while "title:x"
      // is refused.
      if (props.Has(key)) kestlib::Emit(400, nullptr, fmt::format("prop中不可包含'{}'", key));
    }
    if (args.Has("title")) props["title"] = args.String("title");

    const std::string& method = call.r.method;
    if (method == "GET") list(call.caller, args, name);
    if (method == "POST") save(call.caller, args.String("t"), name, ident, args.String("title"), std::move(props));
    if (method == "DELETE") remove(call.caller, name, ident);
    kestlib::Emit(405, nullptr, "method not allowed");
  }

  static void list(const kestlib::Caller& caller, const restle::Result& args, const std::string& name) {
    std::string query =
        "SELECT a.*,s.host host,s.http_port http_port,s.tcp_port tcp_port,s.biz_addr biz_addr FROM net_assign a "
        "JOIN scheduler s ON s.ident=a.ident WHERE a.valid=1";
    // Holds the bound values in the order their placeholders are appended to the query; a new
    // condition must add both together.
    std::vector<rowkit::Value> values;
    std::string type = args.Has("type") ? args.String("type") : "";
    if (type.empty() && !kestlib::hasRight(caller.value, "network")) {
      // The whole list names every owner's mobile number.
      kestlib::Emit(403, nullptr, "您没有网络管理权限");
    }
    if (type == "A") {
      rowkit::Records grants = rowkit::FetchRows(db->Query(
          "SELECT n.spec spec FROM net_auth n JOIN client c ON c.ident=n.ident WHERE c.login=?", caller.login()));
      // One "%" among the grants lifts the name filter whatever the others say; the type condition
      // below still applies.
      bool everyNetwork = false;
      for (const auto& grant : grants) everyNetwork = everyNetwork || grant.Str("spec") == "%";
      if (!everyNetwork) {
        // Without grants the placeholder list would be empty, and `IN ()` is not standard SQL, so
        // the answer is given here.
        if (grants.empty()) kestlib::Emit(200, boost::json::array(), "no matching network");
        std::string placeholders;
        for (const auto& grant : grants) {
          placeholders += placeholders.empty() ? "?" : ",?";
          values.emplace_back(grant.Str("spec"));
        }
        query += " AND a.name IN (" + placeholders + ")";
      }
      query += " AND a.name LIKE 'A:%'";
    } else if (type == "B") {
      query += " AND a.name LIKE 'B:%' AND a.owner=?";
      values.emplace_back(caller.login());
    }
    if (!name.empty()) {
      query += " AND a.name=?";
      values.emplace_back(name);
    }
    query += " ORDER BY a.created DESC";
    rowkit::Records rows = rowkit::FetchRows(db->Query(query, values));
    boost::json::array list;
    for (const auto& row : rows) list.emplace_back(networkItem(row));
    // Counted before the array is moved into `data`, which leaves it unusable; an empty result is
    // sent as null.
    std::size_t count = list.size();
    boost::json::value data = list.empty() ? boost::json::value(nullptr) : boost::json::value(std::move(list));
    kestlib::Emit(200, std::move(data), fmt::format("{} networks", count));
  }

  // Stores the row first and touches the cover afterwards, so a refused write leaves the cover
  // file as it was.
  static void save(const kestlib::Caller& caller, const std::string& t, const std::string& name, const std::string& ident,
                   const std::string& title, kestlib::Prop props) {
    checkAuth(caller, name);
    std::string cover;
    bool removeCover = false;
    // "image:u1.jpg" puts the upload's name in `cover` and the fixed name "cover.jpg" in the
    // stored property; "image:" has the key with an empty value and asks for removal.
    if (props.Has("image")) {
      cover = props["image"];
      props["image"] = "cover.jpg";
    } else if (props.contains("image")) {
      removeCover = true;
    }

    std::string scheduler = ident;
    // For the bare "B:" the update hands back the numbered name, say B:100001. The cover must go
    // to that network's folder, so `placed` is used from here on instead of `name`.
    std::string placed = name;
    if (name.starts_with("B:")) {
      std::tie(scheduler, placed) = updateNetAssignB(name, caller.login(), std::move(props));
    } else {
      network record{.Name = name, .Title = title, .Valid = 1, .Props = std::move(props)};
      updateNetAssignA(t, ident, record);
    }
    std::string text = fmt::format("成功创建或更新网络{}（调度服务{}）", placed, scheduler);
    if (!cover.empty()) {
      uploadResources(placed, cover);  // a missing file changes nothing
    } else if (removeCover) {
      deleteResources(placed);
    }
    kestlib::Emit(200, nullptr, text);
  }

  // The order matters: rights and emptiness are settled before the row changes, the files go after
  // the row, and the notice is published once the change is made.
  static void remove(const kestlib::Caller& caller, const std::string& name, const std::string& ident) {
    checkAuth(caller, name);
    checkNetEmptyness(name);
    deleteNetAssign(name, caller.login());
    deleteResources(name);
    kestlib::Publish({.Chan = "net_assign:" + schedulerKey(ident), .Time = std::chrono::system_clock::now()});
    kestlib::Emit(200, nullptr, "删除成功");
  }
};

}  // namespace

void initApiCfgNet(const restle::RouteTables& tables) {
  static const RE2 pattern("^[AB]:[0-9a-z_.-]{0,32}$");
  networkName = &pattern;
  auto api = std::make_shared<apiCfgNet>();
  api->Init("/api/cfg/net",
            {
                {.Memo = "获取/配置调度服务网络参数"},
                {.Name = "help", .Type = "bool"},
                {.Name = "t", .Required = true, .Memo = "访问令牌"},
                {.Name = "type", .Check = typeCheck, .Methods = "GET"},
                {.Name = "ident", .Check = identCheck, .Memo = "Scheduler标识"},
                {.Name = "name", .Check = nameCheck, .Memo = "网络标识"},
                {.Name = "title", .Memo = "网络名称"},
                {.Name = "prop", .Check = propCheck, .Memo = "网络属性"},
            });
  restle::Register(api, tables);
}

}  // namespace trov
