/*
 * Sends requests to a scheduler's device endpoint and turns the answers into devices, rows of text
 * or a bare envelope. The paths part at the envelope code: deviceChanges, devicePage and
 * deviceQuery raise for a code other than 200, while setDeviceNumber and registerDevice return the
 * envelope with whatever code it has. An HTTP answer has its status checked before its body is
 * decoded. Nothing is remembered between calls, so the caller brings the anchor and token each
 * time.
 */
#include "trov/devices/a2s.h"

#include "kestlib/peer_turn.h"
#include "platform/httpc/url.h"
#include "platform/stack/stack.h"

#include <boost/json/array.hpp>

namespace trov::a2s {

namespace {

using platform::stack::TracedError;

[[noreturn]] void invalidData(const std::string& why) {
  throw TracedError("invalid scheduler reply: " + why);
}

// The envelope of an answer that must carry code 200; its data.
boost::json::value dataOf(const platform::httpc::Response& answer) {
  // Comes before decoding, so that an HTTP 500 with a plain-text body is reported by its status
  // and not as a malformed envelope.
  kestlib::requireStatus200(answer);
  kestlib::HttpReply envelope = kestlib::decodeEnvelope(answer.body);
  if (envelope.Code != 200) kestlib::raiseMesg(envelope);
  // Data is a member of a local, which a plain return would copy; the move avoids copying the
  // whole list.
  return std::move(envelope.Data);
}

// The list that data holds; none for null.
const boost::json::array& listOf(const boost::json::value& data) {
  // Static because the function returns a reference. In the other case the reference points into
  // `data`, which the caller must keep alive while it reads the list.
  static const boost::json::array none;
  if (data.is_null()) return none;
  if (!data.is_array()) invalidData("data is not a list");
  return data.get_array();
}

// Leaves Code unchecked, unlike dataOf, so a refusal such as 403 reaches the caller together with
// its Mesg.
kestlib::HttpReply envelopeOf(const platform::httpc::Response& answer) {
  kestlib::requireStatus200(answer);
  return kestlib::decodeEnvelope(answer.body);
}

}  // namespace

std::vector<device> deviceChanges(const kestlib::SchedulerAddr& at, const std::string& token, std::int64_t anchor,
                                  std::int64_t limit) {
  auto answer = kestlib::callScheduler(at, {.path = {"api", "device"},
                                            .query = {{"order", "updated"},
                                                      {"t", token},
                                                      {"anchor", std::to_string(anchor)},
                                                      {"limit", std::to_string(limit)}},
                                            .timeout = kChangesTimeout});
  // devicePage sees only the body, so the HTTP status has to be checked here first.
  kestlib::requireStatus200(answer);
  return devicePage(answer.body);
}

std::vector<device> devicePage(std::string_view body) {
  kestlib::HttpReply envelope = kestlib::decodeEnvelope(body);
  if (envelope.Code != 200) kestlib::raiseMesg(envelope);
  // Refers into envelope.Data, so the envelope must outlive the loop below.
  const boost::json::array& list = listOf(envelope.Data);
  std::vector<device> page;
  page.reserve(list.size());
  for (const auto& record : list) {
    device d;
    // An exception for one malformed record leaves the function, so the caller gets the whole page
    // or none of it.
    readDevice(record, d);
    page.push_back(std::move(d));
  }
  return page;
}

std::vector<DeviceRow> deviceQuery(const kestlib::SchedulerAddr& at, const std::string& token,
                                   const std::string& network, const std::vector<std::string>& columns) {
  std::string output;
  for (const auto& column : columns) {
    if (!output.empty()) output += ',';
    output += column;
  }
  auto answer = kestlib::callScheduler(at, {.path = {"api", "device"},
                                            .query = {{"t", token},
                                                      {"network", network},
                                                      {"output", output},
                                                      {"limit", std::to_string(kDeviceLimit)}},
                                            .timeout = kQueryTimeout});
  // Kept in a named variable because listOf returns a reference into it; the loop must not run
  // over a list whose owner is already gone.
  boost::json::value data = dataOf(answer);
  std::vector<DeviceRow> rows;
  for (const auto& item : listOf(data)) {
    if (!item.is_object()) invalidData("a device row is not an object");
    DeviceRow row;
    for (const auto& [key, value] : item.get_object()) {
      // Numbers are refused, not converted: {"kestid": 1} raises, and the rows gathered before it
      // are dropped.
      if (!value.is_string()) invalidData("the value of '" + std::string(key) + "' is not a text");
      row.emplace(std::string(key), std::string(value.get_string()));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

kestlib::HttpReply setDeviceNumber(const kestlib::SchedulerAddr& at, const std::string& token,
                                   const std::string& network, std::uint32_t kestID, const std::string& number) {
  // The query begins with an empty parameter ("?&"), as schedulers have always been sent it,
  // so the call is made here rather than through kestlib::callScheduler, with its same check.
  kestlib::requirePeerTurn("scheduler");
  std::string url = kestlib::schedulerUrl(at, {"api", "device"});
  url += "?";
  for (const auto& [name, value] : platform::httpc::QueryParams{
           {"t", token}, {"network", network}, {"kestid", std::to_string(kestID)}, {"props", "usersn:" + number}}) {
    // Only the value is escaped. A number "X&Y=Z" goes out as usersn%3AX%26Y%3DZ and so stays
    // inside props instead of starting a new parameter.
    url += "&" + name + "=" + platform::httpc::escape(value);
  }
  platform::httpc::Headers headers;
  headers.add("Content-Type", "application/x-www-form-urlencoded");
  return envelopeOf(platform::httpc::call("POST", url, kNumberTimeout, headers, "", kestlib::kSchedulerReplyLimit));
}

kestlib::HttpReply registerDevice(const kestlib::SchedulerAddr& at, const std::string& token,
                                  const std::string& network, std::uint32_t kestID, const std::string& type,
                                  const std::string& serial) {
  // The fields travel in the form body here, whereas setDeviceNumber puts them in the URL.
  auto answer = kestlib::callScheduler(
      at, {.method = "POST",
           .path = {"api", "device"},
           .form = platform::httpc::QueryParams{{"t", token},
                                                {"network", network},
                                                {"kestid", std::to_string(kestID)},
                                                {"props", "type:" + type + ",serial:" + serial}},
           .timeout = kRegistrationTimeout});
  return envelopeOf(answer);
}

}  // namespace trov::a2s
