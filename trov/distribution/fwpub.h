// What the firmware publishing APIs share: the devices of a network as its scheduler reports
// them (asked with the system token, KestIDs translated to serials), the pending rule of a
// network's latest publication, the conditions of the publication list, the texts derived from
// a publication's release, and the locks that serialise publishing per hardware type and network.
//
//   auto devices = trov::getSerialInfo("A:farm", "camera", "");   // each with "serial" added
//   if (!trov::checkNetPpgrade(*db, "camera", "A:farm")) ...;     // latest publication pending
#pragma once

#include "kestlib/named_locks.h"
#include "restle/result.h"
#include "rowkit/operator.h"
#include "rowkit/value.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace trov {

// One device as the scheduler reports it: column name to text.
using DeviceInfo = std::map<std::string, std::string>;

// The scheduler's answer to a device query.
struct deviceResp {
  std::int64_t Code = 0;
  std::vector<DeviceInfo> Data;
  std::string Mesg;
};

// Decodes `body`: a JSON object whose keys "code" (an integer), "data" (null or a list of
// objects of texts) and "mesg" (a text or null) are matched in any letter case. Raises
// platform::stack::TracedError "invalid device reply: <why>" for anything else, a value in a
// device object that is not a text included.
deviceResp decodeDeviceResp(std::string_view body);

// The devices of `hwType` in `network`: the network's scheduler is found and logged in to with
// the system token, then asked (60 s) for the columns "kestid", "props.type", "props.power" for
// cameras, and `extra` when not empty. A device stays when its "props.type" is `hwType`, its
// "kestid" is a decimal 32-bit number and, for cameras, its "props.power" is a decimal number of
// 40 or more; its serial from kestID2SN is added under "serial" (a KestID the cache knows nothing
// of drops the device). Scheduler order is kept. Raises the 404 of an unknown network, and
// platform::stack::TracedError (code 500) when there is no system token, for a failed call, an
// HTTP status other than 200, an undecodable answer or an answer whose code is not 200.
std::vector<DeviceInfo> getSerialInfo(const std::string& network, const std::string& hwType, const std::string& extra);

// False while the latest publication (greatest `created`) of `hwType` to `network` has a device
// in status 0, 1 or 2; true otherwise, also when a query fails.
bool checkNetPpgrade(rowkit::Operator& op, const std::string& hwType, const std::string& network);

// The conditions of the publication list (" AND ..." fragments with their values), with the
// page's limit and offset.
struct PubFwQuery {
  std::string where;
  std::vector<rowkit::Value> values;
  std::int64_t limit = 10;
  std::int64_t offset = 0;
};
PubFwQuery getQryConditionsPubFw(const restle::Result& args);

// "基站", "红外相机" or "" for the hardware types "station", "camera" and any other.
std::string hwCaption(std::string_view hwType);

// The version label of a release: `rev`, "-" and the firmware kind of `prod` (empty `prod`:
// no kind).
std::string versionLabel(std::string_view rev, std::string_view prod);

// The locks of publishing, one per hardware type and network (see publishKey).
kestlib::NamedLocks& publishLocks();
std::string publishKey(const std::string& hwType, const std::string& network);

}  // namespace trov
