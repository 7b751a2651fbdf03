// "/api/ui/users": the paged list of user accounts, filtered by name, mobile number, network
// and roles, each with its roles and a summary of its networks.
#include "trov/access/apis.h"
#include "trov/access/users.h"

#include "kestlib/api.h"
#include "kestlib/checks.h"
#include "kestlib/modules.h"
#include "kestlib/reply.h"
#include "kestlib/role.h"
#include "platform/json/tree.h"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>

namespace trov {
namespace {

// Every comma-separated item, the empty one too, must be the decimal value of one role.
std::optional<std::string> roleList(const std::optional<restle::Value>& value) {
  // Without a value the answer is the description of the format, not a refusal.
  if (!value) return "角色ID构成的CSV字符串";
  const std::string& text = std::get<std::string>(*value);
  std::size_t at = 0;
  while (true) {
    // Without a further comma find gives npos, which is clamped to the text's length, so the last
    // item ends there. For "12,34" the commas are taken at 2 and then at 5.
    std::size_t comma = std::min(text.find(',', at), text.size());
    std::string item = text.substr(at, comma - at);
    // Digits alone, within 64 bits: 20 digits may pass 18446744073709551615.
    std::uint64_t role = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), role);
    // from_chars may stop early, as at the "x" of "12x", so the end pointer must reach the end of
    // the item; overflow shows in `ec`.
    bool number = !item.empty() && item.find_first_not_of("0123456789") == std::string::npos && ec == std::errc() &&
                  end == item.data() + item.size();
    // A well-formed number is still refused unless it is exactly one defined role; the sum of two
    // roles is not looked up bit by bit.
    if (!number || !kestlib::RoleNames().contains(role)) return fmt::format("'{}'不是一个合法的角色ID", item);
    // The end is tested after the item is checked. With "12," the next round starts at 3, the
    // text's length, reads an empty item and refuses it.
    if (comma == text.size()) return std::nullopt;
    at = comma + 1;
  }
}

// The right is checked first, then the query runs, then its rows are completed in place before the
// reply takes them over.
class apiUsers final : public kestlib::API {
 public:
  apiUsers() : API({.C = true, .G = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    // Emit raises, so no query runs for a caller without the right.
    if (!kestlib::hasRight(call.caller.value, "/user")) kestlib::Emit(403, nullptr, "您无权查看用户列表");
    auto [total, rows] = Exec(getCriteria(call.args));
    // Rows that are not an array skip the marking and go into the reply as they came.
    if (rows.is_array()) {
      // The low 40 bits of the caller's value are the login and the bits above them are roles; the
      // mask drops the roles so that the number can be compared with a row's login.
      std::string self = std::to_string(call.caller.value & ((std::uint64_t{1} << 40) - 1));
      for (auto& row : rows.as_array()) {
        boost::json::object& item = row.as_object();
        const auto* login = item.if_contains("login");
        // The comparison is between texts; a row with no login, or with one that is not a string,
        // is marked "0".
        bool mine = login != nullptr && login->is_string() && login->get_string() == self;
        item["self"] = mine ? "1" : "0";
        // `item` refers into `row` and is moved from here, so it must not be used after this step.
        row = platform::json::sortedObject(std::move(item));  // a list row: a map
      }
    }
    boost::json::object data;
    data["list"] = std::move(rows);
    data["total"] = total;
    kestlib::Emit(200, std::move(data), "OK");
  }
};

}  // namespace

void initApiUsers(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiUsers>();
  // The shared page and limit parameters are taken as local objects, so that their descriptions
  // can be set for this route before Init gets them.
  restle::Param page = kestlib::pageParam();
  page.Memo = "返回的页码";
  restle::Param limit = kestlib::limitParam();
  limit.Memo = "每页返回条数";
  api->Init("/api/ui/users", {
                                 {.Memo = "获取用户（C类账户）列表"},
                                 {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                 {.Name = "name", .Memo = "姓名匹配模式"},
                                 {.Name = "login", .Memo = "手机匹配模式"},
                                 {.Name = "net", .Memo = "所属网络匹配模式"},
                                 {.Name = "type", .Default = "C", .Memo = "A、B或C"},
                                 {.Name = "roles", .Check = roleList, .Memo = "角色ID（多个以逗号分隔）"},
                                 page,
                                 limit,
                                 {.Name = "help", .Type = "bool"},
                             });
  restle::Register(api, tables);
}

}  // namespace trov
