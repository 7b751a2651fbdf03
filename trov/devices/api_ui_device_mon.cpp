// "/api/ui/device/mon": the device-monitoring view of the front-end: a paged, filtered list of
// the devices of one type with state statistics and column headers, or the detail rows of one
// device, read from the device store that the device monitor fills.
#include "trov/devices/apis.h"

#include "trov/devices/cache.h"
#include "trov/devices/device.h"
#include "trov/devices/device_rankbag.h"
#include "trov/devices/grants.h"
#include "trov/log.h"
#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/checks.h"
#include "kestlib/modules.h"
#include "kestlib/prop.h"
#include "kestlib/reply.h"
#include "logra/catch.h"
#include "platform/json/tree.h"
#include "rowkit/like.h"
#include "rowkit/rows.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

namespace trov {
namespace {

// Unix milliseconds as local "yyyy/MM/dd HH:mm"; "-" for 0.
std::string showTime(std::int64_t millis) {
  if (millis == 0) return "-";
  // Integer division rounds toward zero, so times before 1970 are taken one second further down:
  // -1500 gives -1 with remainder -500, and the correction makes it -2.
  std::time_t seconds = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0 ? 1 : 0));
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return "-";
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min);
}

using boost::json::array;
using boost::json::object;

std::string trimmed(const std::string& text) { return std::string(kestlib::trimWhiteSpace(text)); }

// The parts of a comma list.
std::vector<std::string> parts(const std::string& text) {
  // The result has at least one part, and empty parts are kept: "1,,3" gives "1", "" and "3", and
  // an empty text gives one empty part. Callers have to skip the empty ones themselves.
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    std::size_t comma = text.find(',', at);
    out.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

// Answers in three ways: without a value it returns a description of the accepted text, for a bad
// part it returns the error message, and nothing means the value is accepted. Empty parts are
// passed over, so "1,,3" is accepted.
std::optional<std::string> checkStats(const std::optional<restle::Value>& v) {
  if (!v) return "由0、1、2或3构成的CSV字符串";
  const auto* text = std::get_if<std::string>(&*v);
  if (text == nullptr) return std::nullopt;
  for (const auto& part : parts(*text)) {
    std::string p = trimmed(part);
    if (p.empty()) continue;
    std::string_view digits = p;
    // std::from_chars does not take a leading plus sign, so it is cut off first. A lone "+" leaves
    // no digits and is refused below.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int state = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), state);
    // Comparing `end` with the end of the text refuses trailing characters: "1x" parses as 1 but
    // stops one character early. A number too large for int is reported through `ec`.
    if (ec != std::errc() || end != digits.data() + digits.size() || state < 0 || state > 3) {
      return fmt::format("'{}'不是合法的设备状态", p);
    }
  }
  return std::nullopt;
}

object row(std::initializer_list<std::pair<const char*, boost::json::value>> members) {
  object o;
  for (const auto& [key, value] : members) o[key] = value;
  return platform::json::sortedObject(std::move(o));
}

// The detail rows of the device of `dev_sn`.
array detail(const restle::Result& args, const NetAAuth& auth) {
  // The checks run in order: known serial, granted device, valid network. The code after each one
  // relies on Emit not returning, since the optionals are dereferenced without another test.
  std::string sn = trimmed(args.String("dev_sn"));
  auto kestID = sn2KestID().Get(sn);
  if (!kestID) kestlib::Emit(400, nullptr, fmt::format("'{}'无效的SN", sn));
  // The grant is checked before the record is loaded, so a caller without it gets the 403 whatever
  // state the device's record is in.
  if (!grantsDevice(auth, *kestID)) kestlib::Emit(403, nullptr, "您无权查看改设备");
  device d = loadDevice(*kestID);
  std::optional<std::string> title;
  rowkit::Scan(db->QueryRow("SELECT title FROM net_assign WHERE name=? AND valid=1 LIMIT 1", d.Network), title);
  if (!title) kestlib::Emit(400, nullptr, "错误数据，无效的网络");
  array rows;
  // Generic because the values are of different types; value_from turns each into JSON. The order
  // of the calls below is the order of the rows in the reply.
  auto add = [&](const char* label, const auto& value) {
    rows.push_back(row({{"label", label}, {"value", boost::json::value_from(value)}}));
  };
  add("所属网络", *title);
  add("经纬度", fmt::format("经度：{} 纬度：{}", d.Longitude, d.Latitude));
  add("剩余电量", d.Battery);
  add("剩余存储空间", d.Storage);
  add("当前状态", d.GetStateTxt());
  add("拍摄照片数", d.PhotoTaken);
  add("已上传照片数", d.PhotoUp);
  add("24小时内上传照片数", d.PhotoUp24);
  add("安装时间", showTime(d.InstallTx));
  // `LastTx` is shown under a label that depends on the type. A device of a type other than these
  // three gets no such row.
  if (d.Type == "camera") add("最后照片上传时间", showTime(d.LastTx));
  if (d.Type == "station" || d.Type == "dunmoor") add("最后文件传输时间", showTime(d.LastTx));
  add("最后心跳时间", showTime(d.LastHb));
  return rows;
}

// One line of the statistics. The order within a table is the order in the reply, and `state` is
// the key that countIn looks up in stateIndex.
struct Stat {
  const char* label;
  const char* cls;
  const char* state;  // nullptr: the sum of the others
};
constexpr Stat kCameraStats[] = {{"总数", "fblue", nullptr},
                                 {"正常数", "fgreen", "1"},
                                 {"异常数", "fyellow", "3"},
                                 {"失联数", "fred", "2"},
                                 {"未安装", "fgray", "0"}};
// State "3" has no line here, so a device in that state is counted neither on its own nor in the
// sum.
constexpr Stat kStationStats[] = {
    {"总数", "fblue", nullptr}, {"正常数", "fgreen", "1"}, {"失联数", "fred", "2"}, {"未安装", "fgray", "0"}};

std::uint64_t countIn(const rankbag::Set& working, const char* state) {
  auto members = stateIndex().Load(state);
  if (!members) return 0;
  // And changes the set it is called on, and the caller goes on using `working` for the other
  // states and the list, so the intersection is made on a copy.
  auto both = working.Clone();
  both->And(*members);
  return both->Count();
}

template <std::size_t N>
array stats(const rankbag::Set& working, const Stat (&table)[N]) {
  // Two passes are needed because the sum stands first in the tables but is known only after the
  // last count. The line without a state adds 0: camera counts of 0, 5, 1, 2 and 4 give a sum of
  // 12, which then replaces the leading 0.
  std::uint64_t sum = 0;
  std::vector<std::uint64_t> counts;
  for (const Stat& s : table) {
    counts.push_back(s.state ? countIn(working, s.state) : 0);
    sum += counts.back();
  }
  array out;
  for (std::size_t i = 0; i < N; ++i) {
    std::uint64_t value = table[i].state ? counts[i] : sum;
    out.push_back(row({{"label", table[i].label}, {"value", value}, {"cls", table[i].cls}}));
  }
  return out;
}

// The ids are the keys that listRow writes for the same value of `camera`, so a column added here
// needs its member there. `status_label` is sent with the rows but has no column of its own.
array header(bool camera) {
  static const std::pair<const char*, const char*> cameraColumns[] = {
      {"network", "所属网络"}, {"serial", "SN编号"}, {"user_sn", "设备编号"}, {"battery", "剩余电量"},
      {"status", "状态"}, {"photo_tk", "拍摄照片数"}, {"photo_up", "已上传照片数"},
      {"photo_24", "24小时内上传照片数"}, {"last_fx", "最后照片上传时间"}, {"last_hb", "最后心跳时间"}};
  static const std::pair<const char*, const char*> stationColumns[] = {
      {"network", "所属网络"}, {"serial", "SN编号"}, {"status", "状态"}, {"last_fx", "最后文件传输时间"},
      {"last_hb", "最后心跳时间"}};
  array out;
  // Generic because the two column arrays differ in length and therefore in type.
  auto add = [&](const auto& columns) {
    for (const auto& [id, name] : columns) out.push_back(row({{"id", id}, {"name", name}}));
  };
  if (camera) {
    add(cameraColumns);
  } else {
    add(stationColumns);
  }
  return out;
}

object listRow(const device& d, bool camera) {
  object o;
  o["network"] = getNetworkTitle(d.Network);
  o["serial"] = d.Serial;
  // The state goes out twice: as the number in text form here, and as readable text in
  // `status_label`.
  o["status"] = std::to_string(d.Installed.value);
  o["status_label"] = d.GetStateTxt();
  o["last_fx"] = showTime(d.LastTx);
  if (camera) {
    o["user_sn"] = d.UserSN;
    o["battery"] = d.Battery;
    o["photo_tk"] = d.PhotoTaken;
    o["photo_up"] = d.PhotoUp;
    o["photo_24"] = d.PhotoUp24;
    // A camera in state 0 shows "-" even if its record holds a heartbeat time. The other types
    // show whatever time is stored.
    o["last_hb"] = d.Installed == 0 ? "-" : showTime(d.LastHb);
  } else {
    o["last_hb"] = showTime(d.LastHb);
  }
  return platform::json::sortedObject(std::move(o));
}

// The network filter of the list, or none when the caller sees every network unfiltered.
rankbag::SetPtr networkFilter(const NetAAuth& auth, const std::string& net) {
  // What `net` is compared with depends on the caller. For a restricted caller it is a prefix of
  // the network names granted to them, and an empty `net` keeps all of these. For a caller who
  // sees everything it is a prefix of the network title, looked up in the database.
  if (!auth.all) {
    std::vector<std::string> names;
    for (const auto& name : auth.names) {
      if (name.starts_with(net)) names.push_back(name);
    }
    return networksUnion(names);
  }
  // A null pointer tells list to skip the intersection. An empty set would mean the opposite and
  // leave no devices.
  if (net.empty()) return nullptr;
  std::vector<std::string> names;
  for (const auto& r : rowkit::FetchRows(
           db->Query("SELECT name FROM net_assign WHERE valid=1 AND title LIKE ? LIMIT 10", rowkit::likePrefix(net)))) {
    names.push_back(r.Str("name"));
  }
  return networksUnion(names);
}

// Finds serials by prefix in the inventory and translates each one to its KestID, because the
// working set holds KestIDs. At most 100 inventory rows are considered, and a serial without a
// KestID adds nothing.
rankbag::SetPtr serialFilter(const std::string& type, const std::string& sn) {
  auto set = rankbag::New();
  for (const auto& r : rowkit::FetchRows(db->Query("SELECT serial FROM inventory WHERE class=? AND serial LIKE ? LIMIT 100",
                                                   type, rowkit::likePrefix(sn)))) {
    if (auto id = sn2KestID().Get(r.Str("serial"))) set->Add(*id);
  }
  return set;
}

// States are joined with Or, so "1,3" keeps the devices that are in either state. If no part names
// a state with members the set stays empty, and intersecting with it empties the list.
rankbag::SetPtr stateFilter(const std::string& stats) {
  auto set = rankbag::New();
  for (const auto& part : parts(stats)) {
    if (part != "0" && part != "1" && part != "2" && part != "3") continue;
    if (auto members = stateIndex().Load(part)) set->Or(*members);
  }
  return set;
}

// Turns a failed load into an empty result, so that one unreadable device drops out of the list
// instead of failing the whole request.
std::optional<device> load(std::uint32_t kestID) {
  try {
    return loadDevice(kestID);  // logs its own failure with its call stack
  } catch (const std::exception& e) {
    logger("加载设备{{lid}}信息失败", "lid", kestID, "err", e.what());
    return std::nullopt;
  }
}

// Narrows the set of all devices of the type by network, serial and state using set operations,
// then loads every remaining record to apply the number filter and to sort. Only the devices of
// the requested page are turned into rows.
object list(const restle::Result& args, const NetAAuth& auth, const std::string& type) {
  const bool camera = type == "camera";
  // The type has already been found among the hardware names by work, but only these three have a
  // list view. Others get a reply with the same four members, all empty or 0.
  if (!camera && type != "station" && type != "dunmoor") {
    return object{{"header", array()}, {"list", array()}, {"stats", array()}, {"total", 0}};
  }
  const std::int64_t limit = args.Integer("limit");
  const std::int64_t offset = kestlib::pageOffset(limit, args.Integer("page"));

  auto typed = typeIndex().Load(type);
  // The set from the index is copied because the filters below change `working` in place. Without
  // the copy a request would shrink the index for later ones.
  rankbag::SetPtr working = typed ? typed->Clone() : rankbag::New();
  if (auto nets = networkFilter(auth, trimmed(args.String("net")))) working->And(*nets);
  if (args.Has("dev_sn")) {
    if (std::string sn = trimmed(args.String("dev_sn")); !sn.empty()) working->And(*serialFilter(type, sn));
  }
  if (args.Has("stats")) {
    if (std::string states = args.String("stats"); !trimmed(states).empty()) working->And(*stateFilter(states));
  }

  array statRows;
  // Stations are counted before the records are loaded, so a device whose record cannot be read is
  // still in their statistics. Cameras are counted after the loop, because the number filter
  // applied there has to show in their counts.
  if (!camera) statRows = stats(*working, kStationStats);

  // Per device only what the sort and the filters need; the page's records are read again.
  struct Key {
    std::int64_t lastHb;
    std::uint32_t kestID;
  };
  std::vector<Key> keys;
  std::vector<std::uint32_t> dropped;
  std::string number = trimmed(args.String("dev_no"));
  // The device number filters cameras only; for the other types it is ignored. It is a prefix
  // match on the loaded record, not a set operation.
  const bool byNumber = camera && args.Has("dev_no") && !number.empty();
  working->Iterate(false, [&](std::uint32_t kestID) {
    auto d = load(kestID);
    if (!d || (byNumber && !d->UserSN.starts_with(number))) {
      // Collected here and removed after the loop, so that the set does not change while it is
      // being iterated.
      dropped.push_back(kestID);
    } else {
      keys.push_back({d->LastHb, kestID});
    }
    return true;
  });
  // Keeps `working` in step with `keys`, so that the total and the camera statistics count the
  // devices that can be paged through.
  for (std::uint32_t kestID : dropped) working->Remove(kestID);
  // Latest heartbeat first. The stable sort leaves devices with equal heartbeats in the order of
  // the iteration, so they do not change places between pages.
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.lastHb > b.lastHb; });

  if (camera) statRows = stats(*working, kCameraStats);
  array rows;
  // A page past the end gives an empty list, still with statistics and total. For 45 keys, offset
  // 40 and limit 20, `end` is min(45, 60), so the rows 40 to 44 are sent.
  if (offset < static_cast<std::int64_t>(keys.size())) {
    std::size_t end = std::min(keys.size(), static_cast<std::size_t>(offset) + static_cast<std::size_t>(limit));
    for (std::size_t i = static_cast<std::size_t>(offset); i < end; ++i) {
      // The record is read a second time and may fail now. The page is then one row shorter, while
      // the total stays as counted.
      if (auto d = load(keys[i].kestID)) rows.push_back(listRow(*d, camera));
    }
  }
  return object{{"header", header(camera)}, {"list", std::move(rows)}, {"stats", std::move(statRows)},
                {"total", working->Count()}};
}

class apiDevMon final : public kestlib::API {
 public:
  apiDevMon() : API({.C = true, .G = true, .T = true}) {}

 private:
  // Checks the right, then the type, then reads the caller's network grants, which both views
  // need. Each Emit has to end the call: otherwise a detail request would go on to be answered
  // with the list as well.
  void work(kestlib::Call& call) override {
    if (!kestlib::hasRight(call.caller.value, "/device/monitoring")) kestlib::Emit(403, nullptr, "您无权监控设备状态");
    std::string type = call.args.String("type");
    // The loader of prod2Name logs a database failure and gives nothing, so such a failure is
    // answered here like an unknown type.
    if (!prod2Name().Get(type)) kestlib::Emit(400, nullptr, fmt::format("'{}'不是合法的设备类型", type));
    NetAAuth auth = getNetAAuth(call.caller.login());
    if (call.args.Has("detail")) kestlib::Emit(200, detail(call.args, auth), "OK");
    kestlib::Emit(200, list(call.args, auth, type), "OK");
  }
};

}  // namespace

void initApiDevMon(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiDevMon>();
  // Only `stats` has a check of its own in this table. The other texts are judged where they are
  // used, such as `type` in work and `dev_sn` in detail.
  api->Init("/api/ui/device/mon",
            {
                {.Memo = "获取设备状态"},
                {.Name = "help", .Type = "bool"},
                {.Name = "t", .Required = true, .Memo = "访问令牌"},
                {.Name = "net", .Memo = "所属网络名称"},
                {.Name = "type", .Memo = "设备类型"},
                {.Name = "dev_sn", .Memo = "SN编号"},
                {.Name = "detail", .Type = "bool", .Memo = "查看设备详情"},
                {.Name = "dev_no", .Memo = "设备编号"},
                {.Name = "stats", .Check = checkStats, .Memo = "设备状态（多个以逗号分割）"},
                kestlib::pageParam(),
                kestlib::limitParam(),
            });
  restle::Register(api, tables);
}

}  // namespace trov
