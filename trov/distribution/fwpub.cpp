/*
 * Finds the devices a network can take firmware on, tells whether its latest publication is still
 * pending, and builds the filter of the publication list. The device query runs one way: system
 * token, scheduler login, HTTP call, decoding, a filter on type and power, then one cache lookup
 * that turns KestIDs into serials. A malformed reply raises an error, while a device that is
 * merely unsuitable is dropped silently. The only state held here is the lock set, which callers
 * use with a key per hardware type and network.
 */
#include "trov/distribution/fwpub.h"
#include "trov/distribution/firmware.h"

#include "trov/access/tasks.h"
#include "trov/devices/cache.h"
#include "trov/networks/sched_addr.h"

#include "kestlib/checks.h"
#include "kestlib/scheduler.h"
#include "platform/json/tree.h"
#include "platform/stack/stack.h"
#include "rowkit/rows.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

namespace trov {
namespace {

using platform::stack::TracedError;

[[noreturn]] void invalid(const std::string& why) { throw TracedError("invalid device reply: " + why, 1); }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A decimal number without sign of the given type, or nothing.
template <class T>
std::optional<T> decimal(const std::string& text) {
  // The digit test comes first because from_chars itself accepts "-" for signed types. Overflow
  // gives nothing rather than a wrapped number: as uint32_t, "4294967295" passes and "4294967296"
  // does not.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  T n{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Takes one leading sign off and leaves the digits to decimal: "-5" gives -5 and "+45" gives 45,
// while "", "-", "--5" and "39.5" give nothing.
std::optional<std::int64_t> signedDecimal(const std::string& text) {
  std::string_view digits = text;
  bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  auto n = decimal<std::int64_t>(std::string(digits));
  if (!n) return std::nullopt;
  return negative ? -*n : *n;
}

constexpr std::chrono::seconds kDeviceQueryTimeout{60};

}  // namespace

deviceResp decodeDeviceResp(std::string_view body) {
  boost::json::value v;
  try {
    v = platform::json::parse(body, {.allowInvalidUtf8 = true});
  } catch (const std::exception& e) {
    invalid(e.what());
  }
  if (!v.is_object()) invalid("not an object");
  deviceResp out;
  bool hasCode = false;
  for (const auto& [key, value] : v.get_object()) {
    const std::string name = lower(key);
    if (name == "code") {
      if (!value.is_int64() && !value.is_uint64()) invalid("code is not an integer");
      out.Code = value.to_number<std::int64_t>();
      hasCode = true;
    } else if (name == "mesg") {
      if (value.is_string()) {
        out.Mesg = value.get_string();
      } else if (!value.is_null()) {
        invalid("mesg is not a text");
      }
    } else if (name == "data") {
      if (value.is_null()) continue;
      if (!value.is_array()) invalid("data is not a list");
      for (const auto& item : value.get_array()) {
        if (!item.is_object()) invalid("a device is not an object");
        DeviceInfo device;
        for (const auto& [column, text] : item.get_object()) {
          if (!text.is_string()) invalid(fmt::format("the value of '{}' is not a text", std::string(column)));
          device.emplace(std::string(column), std::string(text.get_string()));
        }
        out.Data.push_back(std::move(device));
      }
    }
  }
  if (!hasCode) invalid("no code");
  return out;
}

std::vector<DeviceInfo> getSerialInfo(const std::string& network, const std::string& hwType, const std::string& extra) {
  std::string output = "kestid,props.type";
  if (hwType == "camera") output += ",props.power";
  if (!extra.empty()) output += "," + extra;
  const std::string token = sysToken();
  if (token.empty()) throw TracedError("the system token is not created yet");
  const SchedulerLogin at = getSchedulerAddr(token, network);
  const auto answer = kestlib::callScheduler(at.addr, {.path = {"api", "device"},
                                                       .query = {{"t", at.token},
                                                                 {"network", network},
                                                                 {"output", output},
                                                                 {"limit", "10000"}},
                                                       .timeout = kDeviceQueryTimeout});
  kestlib::requireStatus200(answer);
  deviceResp reply = decodeDeviceResp(answer.body);
  // The scheduler can report a failure of its own inside an HTTP 200 answer; its text then becomes
  // the error.
  if (reply.Code != 200) throw TracedError(reply.Mesg);
  std::vector<std::pair<std::uint32_t, DeviceInfo>> kept;
  std::vector<std::uint32_t> kestIDs;
  for (auto& device : reply.Data) {
    // operator[] adds an empty text for an absent column, so a device without a KestID, or a
    // camera without a power, fails the tests below instead of raising.
    if (device["props.type"] != hwType) continue;
    auto kestID = decimal<std::uint32_t>(device["kestid"]);
    if (!kestID) continue;
    // An absent or unreadable power counts as 0 and drops the camera: "39" and "40.5" go, "40"
    // stays.
    if (hwType == "camera" && signedDecimal(device["props.power"]).value_or(0) < 40) continue;
    kestIDs.push_back(*kestID);
    kept.emplace_back(*kestID, std::move(device));
  }
  // A network may have more devices than the cache holds: its misses are read together.
  const auto serials = kestIDs2SN(kestIDs);
  std::vector<DeviceInfo> devices;
  for (auto& [kestID, device] : kept) {
    auto serial = serials.find(kestID);
    if (serial == serials.end()) continue;
    device["serial"] = serial->second;
    devices.push_back(std::move(device));
  }
  return devices;
}

bool checkNetPpgrade(rowkit::Operator& op, const std::string& hwType, const std::string& network) {
  try {
    std::int64_t id = 0;
    // The id settles which of two publications with the same `created` is the latest. No row means
    // there is no publication that could be pending.
    if (!rowkit::Scan(op.QueryRow("SELECT id FROM pub_fw WHERE hw_type=? AND netid=? ORDER BY created DESC,id DESC LIMIT 1",
                                  hwType, network),
                      id)) {
      return true;
    }
    std::int64_t pending = 0;
    rowkit::Scan(op.QueryRow("SELECT COUNT(*) FROM pub_fw_device WHERE pub_id=? AND status IN (0,1,2)", id), pending);
    return pending == 0;
  } catch (const std::exception&) {
    return true;
  }
}

// Each fragment is added together with its value, so the values keep the order of the "?" marks.
// The text starts with " AND", so it must follow an existing condition, in a query that names its
// tables r and p.
PubFwQuery getQryConditionsPubFw(const restle::Result& args) {
  PubFwQuery q;
  if (std::string rev = args.String("rev"); !rev.empty()) {
    q.where += " AND r.rev LIKE ?";
    q.values.emplace_back("%" + rev + "%");
  }
  if (std::string hw = args.String("hw_type"); !hw.empty()) {
    // A "%" from the caller switches to pattern matching: "cam%" gives LIKE, "camera" an exact
    // match.
    q.where += hw.find('%') == std::string::npos ? " AND p.hw_type=?" : " AND p.hw_type LIKE ?";
    q.values.emplace_back(hw);
  }
  q.limit = args.Integer("limit");
  q.offset = kestlib::pageOffset(q.limit, args.Integer("page"));
  return q;
}

std::string hwCaption(std::string_view hwType) {
  if (hwType == "station") return "基站";
  if (hwType == "camera") return "红外相机";
  return "";
}

// For example "1.2" and "station.rom" give "1.2-rom"; with an empty `prod` the dash stays, giving
// "1.2-".
std::string versionLabel(std::string_view rev, std::string_view prod) {
  return fmt::format("{}-{}", rev, prod.empty() ? std::string() : fwKind(prod));
}

kestlib::NamedLocks& publishLocks() {
  static kestlib::NamedLocks locks;
  return locks;
}

// The newline keeps the two parts apart: without it, pairs such as "ab" with "c" and "a" with "bc"
// would share one lock.
std::string publishKey(const std::string& hwType, const std::string& network) { return hwType + "\n" + network; }

}  // namespace trov
