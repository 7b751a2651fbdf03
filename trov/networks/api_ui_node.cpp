// "/api/ui/node": the nodes of a customer's type-B network, listed, added and removed at the
// scheduler that serves it; the scheduler's envelope is the reply.
#include "trov/networks/apis.h"
#include "trov/networks/sched_addr.h"

#include "kestlib/api.h"
#include "kestlib/prop.h"
#include "kestlib/reply.h"
#include "kestlib/role.h"
#include "kestlib/serial.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdint>
#include <string>

namespace trov {
namespace {

using restle::Value;

// Parses only to see whether that throws; the parsed properties are dropped and work() forwards
// the original text.
std::optional<std::string> propsCheck(const std::optional<Value>& value) {
  if (!value) return "格式：key1:val1,key2:val2,...";
  try {
    kestlib::Prop props;
    props.Parse(std::get<std::string>(*value), kestlib::PropComma);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// Integer checks compare without sign, so that negative values fail them.
std::uint64_t unsignedOf(const Value& value) { return static_cast<std::uint64_t>(std::get<std::int64_t>(value)); }

// One comparison covers both ends: -1 turns into 2^64 - 1 and fails like 65536 does.
std::optional<std::string> rootCheck(const std::optional<Value>& value) {
  if (!value) return "取值范围0~65535";
  if (unsignedOf(*value) <= 65535) return std::nullopt;
  return "root的值只能是0~65535";
}

std::optional<std::string> statusCheck(const std::optional<Value>& value) {
  if (!value) return "必须为0或1";
  if (unsignedOf(*value) <= 1) return std::nullopt;
  return fmt::format("'{}'不是合法的连接状态（必须为0或1）", std::get<std::int64_t>(*value));
}

// The value is a set of two bits, so 3 asks for both parts and 0 for neither.
std::optional<std::string> detailsCheck(const std::optional<Value>& value) {
  if (!value) return "取值0~3，bit0=是否返回props；bit1=是否返回devices列表";
  if (unsignedOf(*value) <= 3) return std::nullopt;
  return "'details'的值只能是0~3";
}

restle::Validator positiveCheck(std::string failure, std::string help) {
  // The texts are captured by value because the returned check outlives this call and its
  // parameters.
  return [failure, help](const std::optional<Value>& value) -> std::optional<std::string> {
    if (!value) return help;
    if (std::get<std::int64_t>(*value) > 0) return std::nullopt;
    return failure;
  };
}

// Checks the role and the arguments, turns them into one SchedulerCall and hands that to
// relayFromScheduler. The request's own method is passed on, so reading, adding and removing share
// one path and differ only in the query and the form.
class apiNode final : public kestlib::API {
 public:
  apiNode() : API({.C = true, .T = true}), networkPattern_(R"(^B:\d+$)") {}

 private:
  void work(kestlib::Call& call) override {
    const restle::Result& args = call.args;
    if (!kestlib::Role(call.caller.value).Is(kestlib::RoleCustomer)) {
      kestlib::Emit(403, nullptr, "您没有管理节点的权限");
    }
    const std::string network = args.String("network");
    // An empty network passes here because GET may leave it out; POST and DELETE refuse it further
    // down. "B:17" passes, while "B:" and "A:17" do not.
    if (!network.empty() && !RE2::FullMatch(network, networkPattern_)) kestlib::Emit(400, nullptr, "network的值不合法");
    std::string serial = args.String("serial");
    if (!serial.empty()) {
      try {
        // The text is replaced by what SN makes of it, so the scheduler gets that form and not the
        // caller's spelling. A serial SN rejects by throwing becomes a 400 with its message.
        serial = kestlib::SN(serial);
      } catch (const std::exception& e) {
        kestlib::Emit(400, nullptr, e.what());
      }
    }
    // Comes before the method is looked at, so the lookup is made even for requests that are
    // refused below.
    SchedulerLogin at = getSchedulerAddr(args.String("t"), network);

    const std::string& method = call.r.method;
    // The view's time limit applies to writes as well as to reads.
    kestlib::SchedulerCall node{.method = method, .path = {"api", "node"}, .timeout = kViewCallTimeout};
    if (method == "GET") {
      // These three have defaults in the table and are sent with each GET: without parameters it
      // asks for details 1, page 1 and 100 entries.
      node.query = {{"details", std::to_string(args.Integer("details"))},
                    {"page", std::to_string(args.Integer("page"))},
                    {"perpage", std::to_string(args.Integer("perpage"))},
                    {"valid", "true"}};
      if (!network.empty()) node.query.emplace_back("network", network);
      if (args.Has("props")) node.query.emplace_back("props", args.String("props"));
      // Has decides, not the value: 0 is a valid root and a valid status, and must not be mistaken
      // for "not given".
      if (args.Has("root")) node.query.emplace_back("root", std::to_string(args.Integer("root")));
      if (args.Has("status")) node.query.emplace_back("status", std::to_string(args.Integer("status")));
      if (!serial.empty()) node.query.emplace_back("serial", serial);
    } else if (method == "POST" || method == "DELETE") {
      // A write has to name one device in one network; GET uses the same two as optional filters.
      if (serial.empty()) kestlib::Emit(400, nullptr, "serial不能为空");
      if (network.empty()) kestlib::Emit(400, nullptr, "network不能为空");
      node.query = {{"network", network}, {"serial", serial}};
      // DELETE sends neither props nor a form: network and serial are its whole request.
      if (method == "POST") {
        if (args.Has("props")) node.query.emplace_back("props", args.String("props"));
        node.form.emplace();  // an empty form body
      }
    } else {
      kestlib::Emit(405, nullptr, "method not allowed");
    }
    relayFromScheduler(at, std::move(node));
  }

  // Compiled once with the handler and only read afterwards, so requests can share it.
  const RE2 networkPattern_;
};

}  // namespace

void initApiNode(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiNode>();
  api->Init("/api/ui/node",
            {
                {.Memo = "节点管理(汀络专用)"},
                {.Name = "t", .Required = true, .Memo = "访问令牌"},
                {.Name = "network", .Memo = "网络标识"},
                {.Name = "serial", .Methods = "POST,DELETE,GET", .Memo = "硬件序列号"},
                {.Name = "props", .Check = propsCheck, .Methods = "GET,POST", .Memo = "额外属性"},
                {.Name = "root", .Type = "int", .Check = rootCheck, .Methods = "GET", .Memo = "根节点编号"},
                {.Name = "status", .Type = "int", .Check = statusCheck, .Methods = "GET",
                 .Memo = "在线状态（0=离线；1=在线）"},
                {.Name = "details", .Type = "int", .Default = std::int64_t{1}, .Check = detailsCheck,
                 .Methods = "GET", .Memo = "返回信息的详细程度"},
                {.Name = "page", .Type = "int", .Default = std::int64_t{1},
                 .Check = positiveCheck("'page'必须是正整数", "正整数"), .Methods = "GET",
                 .Memo = "返回数据的页号（首页为1）"},
                {.Name = "perpage", .Type = "int", .Default = std::int64_t{100},
                 .Check = positiveCheck("'perpage'必须是正整数", "必须为正整数"), .Methods = "GET",
                 .Memo = "每页返回的条目数"},
                {.Name = "help", .Type = "bool"},
            });
  restle::Register(api, tables);
}

}  // namespace trov
