// The device service of type-A schedulers, "/api/device", in the four ways this service calls
// it: the pages of changed device records (the device monitor), the device query of a network
// (firmware publishing), the device number a user gives a device, and the registration of a
// shipped device in its network.
//
//   auto page = trov::a2s::deviceChanges(at, token, anchor);          // raises on any failure
//   auto rows = trov::a2s::deviceQuery(at, token, "A:farm", {"kestid", "props.type"});
#pragma once

#include "trov/devices/device.h"

#include "kestlib/reply.h"
#include "kestlib/scheduler.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace trov::a2s {

// The most records one page or query asks for.
inline constexpr std::int64_t kDeviceLimit = 10000;

inline constexpr std::chrono::milliseconds kChangesTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kQueryTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kNumberTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kRegistrationTimeout = std::chrono::seconds(9);

// GET "/api/device?order=updated&t=<token>&anchor=<anchor>&limit=<limit>": the records changed
// from `anchor` (Unix ms) on, in the scheduler's order (ascending "updated"), with their
// "props" and "updated". Data null is an empty page. Raises platform::stack::TracedError: the
// URL's error for a port outside 1 to 65535 (nothing is sent), the transport's failure or
// time-out (10 s), "<code> <reason>" for an HTTP status other than 200, the decoding error for
// a body that is no envelope or data that is no list of device records, and the envelope's
// mesg for a code other than 200.
std::vector<device> deviceChanges(const kestlib::SchedulerAddr& at, const std::string& token, std::int64_t anchor,
                                  std::int64_t limit = kDeviceLimit);

// The records of the body of a device-changes answer: an envelope of code 200 whose data is a
// list of device records, or null (no records). Raises as deviceChanges does for a body.
std::vector<device> devicePage(std::string_view body);

// One row of the device query: column name to text.
using DeviceRow = std::map<std::string, std::string>;

// GET "/api/device?t=<token>&network=<network>&output=<columns joined by ','>&limit=10000":
// the rows of the devices of `network`, each an object of texts keyed by the columns asked
// ("kestid", "props.type", ...). Data null is no rows. Raises like deviceChanges (time-out
// 60 s); a row that is no object of texts is a decoding error.
std::vector<DeviceRow> deviceQuery(const kestlib::SchedulerAddr& at, const std::string& token,
                                   const std::string& network, const std::vector<std::string>& columns);

// POST "/api/device?&t=<token>&network=<network>&kestid=<kestID>&props=usersn:<number>" with an
// empty URL-encoded body: the scheduler's envelope as received, whatever its code. Raises
// platform::stack::TracedError for the URL, the transport, the time-out (10 s), an HTTP status
// other than 200 ("<code> <reason>") and a body that is no envelope.
kestlib::HttpReply setDeviceNumber(const kestlib::SchedulerAddr& at, const std::string& token,
                                   const std::string& network, std::uint32_t kestID, const std::string& number);

// POST "/api/device" with the form t, network, kestid, props "type:<type>,serial:<serial>":
// the scheduler's envelope (code 200: registered; another code: refused, its reason in mesg).
// Raises like setDeviceNumber (time-out 9 s).
kestlib::HttpReply registerDevice(const kestlib::SchedulerAddr& at, const std::string& token,
                                  const std::string& network, std::uint32_t kestID, const std::string& type,
                                  const std::string& serial);

}  // namespace trov::a2s
