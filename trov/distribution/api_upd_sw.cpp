// "/api/upd/sw": the public update check of the apps: the newest published release above the
// app's own version, or a redirect to its package.
#include "trov/distribution/apis.h"
#include "trov/distribution/apps.h"

#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "platform/json/tree.h"
#include "rowkit/rowkit.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace trov {
namespace {

// The version number of `curVer`: the text before its first ".", decimal with an optional sign,
// not negative; nothing otherwise.
std::optional<std::int64_t> currentVersion(std::string_view curVer) {
  // "12.1.0" is cut to "12". Without a dot, find gives npos and the whole text is kept.
  std::string_view text = curVer.substr(0, curVer.find('.'));
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars reads a minus sign but no plus, so the plus is stripped by hand and a minus is
  // refused here. A second sign, as in "++7" or "+-7", is refused too.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Both tests are needed: "12a" parses as 12 but stops before the end, while a number too large
  // for 64 bits reports an error.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

class apiUpdSw final : public kestlib::API {
 public:
  apiUpdSw() : API({}) {}

 private:
  void work(kestlib::Call& call) override {
    const auto& args = call.args;
    const std::string curVer = args.String("cur_ver");
    const auto current = currentVersion(curVer);
    // The query dereferences current, so this relies on Emit leaving work for a malformed version.
    if (!current) kestlib::Emit(400, nullptr, fmt::format("'{}'不是合法的版本号", curVer));
    // The join drops releases that have no publication with the same prod and rev. Sorting
    // downwards with a limit of one picks the highest: an app at 12 with 11, 13 and 14 published
    // is offered 14, skipping 13.
    rowkit::Records rows = rowkit::FetchRows(db->Query(
        "SELECT r.prod,r.rev,p.forced,r.src,r.memo FROM rel_sw r JOIN pub_sw p ON p.prod=r.prod AND p.rev=r.rev"
        " WHERE r.prod=? AND (p.cli_id='' OR p.cli_id=?) AND r.rev>? ORDER BY r.rev DESC LIMIT 1",
        args.String("product"), args.String("cli_id"), *current));
    // front() on an empty result would be undefined, so this Emit must not return either.
    if (rows.empty()) kestlib::Emit(404, nullptr, "没有更新");
    const rowkit::Record& row = rows.front();
    std::string address = appDownload(row.Str("prod"), row.Str("src"));
    // The redirect carries the address as its data and has to end the call, or the 200 answer
    // would follow it.
    if (args.Has("download")) kestlib::Emit(302, boost::json::string(address), "");
    // The flag keeps a null memo apart from an empty one, so that the client receives a JSON null
    // for the former.
    auto [memo, hasMemo] = row.NStr("memo");
    kestlib::Emit(200,
                  platform::json::sortedObject({{"rev", row.Str("rev")},
                                                {"forced", row.Str("forced")},
                                                {"src", address},
                                                {"memo", hasMemo ? boost::json::value(memo) : nullptr}}),
                  "OK");
  }
};

void initApiUpdSw(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiUpdSw>();
  api->Init("/api/upd/sw", {
                               {.Memo = "获取软件升级信息"},
                               {.Name = "product", .Required = true, .Memo = "产品标识"},
                               {.Name = "cli_id", .Memo = "客户端标识（用于灰度升级）"},
                               {.Name = "cur_ver", .Required = true, .Memo = "当前版本"},
                               {.Name = "download", .Type = "bool", .Memo = "直接下载新版本"},
                               {.Name = "help", .Type = "bool"},
                           });
  restle::Register(api, tables);
}

}  // namespace trov
