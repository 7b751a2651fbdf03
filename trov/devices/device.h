// One device's last known state as the device store keeps it: the record `device`, its JSON
// file under <cache_path>/a2s/device/<bucket>/<KestID>.json, and the store lock that
// serialises the writing of device files.
//
//   trov::device d = trov::loadDevice(kestID);   // raises (and logs) when there is no file
//   d.Installed = 2;  d.Save();                    // file, then the three index groups
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace trov {

// A signed 64-bit integer that travels in JSON as the string of its decimal text ("1", "-5").
struct intStr {
  std::int64_t value = 0;
  constexpr intStr() = default;
  constexpr intStr(std::int64_t v) : value(v) {}
  constexpr operator std::int64_t() const { return value; }
};

// The JSON string of `v`'s decimal text.
boost::json::value toJSON(intStr v);
// The integer of a JSON string holding a decimal integer with an optional sign and nothing
// else, within 64 bits. Anything else (a number, an empty or other text, null) raises
// platform::stack::TracedError naming `key`.
intStr readIntStr(const boost::json::value& v, std::string_view key);

// The store lock. Holding one serialises the writing of device files; a caller that reads a
// device, decides and writes it back holds one across all three and saves with it.
class StoreLock {
 public:
  StoreLock();

 private:
  std::unique_lock<std::mutex> lock_;
};

struct device {
  intStr Installed;          // state code: 0 not installed, 1 normal, 2 lost contact, 3 abnormal
  std::string Serial;        // serial number of the whole device
  std::string Type;          // device type code ("camera", "station", "dunmoor", ...)
  std::string UserSN;        // device number given by the user
  intStr KestID;             // the key of the store
  std::string Latitude;
  std::string Longitude;
  std::string Network;       // name of the network the device is in
  std::string Voltage;       // "%0.1fV"
  std::string Battery;       // "%d%%"
  std::int64_t PhotoTaken = 0;
  std::int64_t PhotoUp = 0;
  std::int64_t PhotoUp24 = 0;
  std::string Storage;       // "%0.1fG / %0.1fG", free and total
  std::int64_t LastTx = 0;   // Unix milliseconds
  std::int64_t LastHb = 0;   // Unix milliseconds
  std::int64_t InstallTx = 0;  // Unix milliseconds
  std::map<std::string, std::string> Props;  // as a scheduler sends them; never stored
  intStr Updated;            // the scheduler's time of the record's change; never stored

  // The caption of `Installed`: "未安装", "正常", "失联", "异常", or "未知" for another code.
  std::string GetStateTxt() const;

  // The path of the device file of `KestID`; creates its bucket folder (mode 0777 before the
  // umask) when missing, raising platform::stack::TracedError when that fails.
  std::string path() const;

  // Writes the device file (through "<path>.wip", mode 0666, renamed over the path once written
  // and closed) and files `KestID` in the state, network and type groups under the decimal
  // `Installed`, `Network` and `Type`. Takes the store lock, or runs under the caller's `held`.
  // The group files are not written (deviceIndex::Save). Raises on any file error.
  void Save() const;
  void Save(const StoreLock& held) const;

  // Deletes the device file of `KestID` if there is one, takes `KestID` out of the three groups
  // in memory and removes the bucket folder when that leaves it empty. Takes the store lock.
  // Raises when the file cannot be looked up.
  void Remove() const;
};

// The file form of `d`: a JSON object in declared field order, without "props" and
// "updated", and without "usersn", "voltage", "battery", "photo_taken", "photo_up",
// "photo_up24" and "storage" when empty or zero.
boost::json::value toJSON(const device& d);
// The file text of `d`: toJSON indented by four spaces, "<", ">" and "&" as they are, a line
// feed at the end.
std::string deviceFile(const device& d);

// Fills `d` from the JSON object `v` (a scheduler's record or a device file): "installed",
// "kestid" and "updated" as intStr; the times and photo counts as 64-bit integers; the texts
// as strings; "props" as an object of strings. Unknown keys are ignored, null leaves a field
// as it is. A value of another type raises platform::stack::TracedError; fields read before
// it keep their values.
void readDevice(const boost::json::value& v, device& d);
// Parses `text` (invalid UTF-8 in its strings is kept) and reads it as above.
device decodeDevice(std::string_view text);

// The device file of `kestID`, decoded. Every failure (no such file, bad JSON) is logged with
// its call stack in the default log and raised. Creates no folder.
device loadDevice(std::uint32_t kestID);

// The root of the device files, <cache_path>/a2s/device.
std::string deviceRoot();

// The bucket of a device file name: the first two characters of the lower-case hexadecimal
// CRC-32 of `fileName` without leading zeros (one character when the CRC-32 is below 0x10).
std::string bucketOf(std::string_view fileName);

}  // namespace trov
