/*
 * Keeps a device's record as a JSON file in a bucket folder and the in-memory index groups in step
 * with it. A save takes the store lock, renders the record without the scheduler-only fields,
 * hands the text to files::replaceFile and files the KestID under its state, network and type; a
 * removal undoes both. Loading goes the other way, from file text through a JSON tree into a
 * record, without the store lock. The index changes stay in memory until deviceIndex::Save writes
 * them.
 */
#include "trov/devices/device.h"

#include "trov/conf.h"
#include "trov/devices/device_rankbag.h"
#include "trov/devices/files.h"

#include "logra/catch.h"
#include "platform/json/encode.h"
#include "platform/json/tree.h"
#include "platform/stack/stack.h"

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <zlib.h>

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <system_error>

namespace trov {

namespace {

namespace fs = std::filesystem;
using platform::stack::TracedError;

// One mutex for the whole process, and not recursive: a thread that already holds a StoreLock must
// save with Save(held), since Save() and Remove() would lock it a second time.
std::mutex& storeMutex() {
  static std::mutex m;
  return m;
}

[[noreturn]] void wrongType(std::string_view key, std::string_view want) {
  throw TracedError(fmt::format("device: value of '{}' is not {}", key, want));
}

void readText(const boost::json::value& v, std::string_view key, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) wrongType(key, "a text");
  out = std::string(v.get_string());
}

// boost::json can hold a non-negative number as int64 or uint64, so both are taken up to
// INT64_MAX. A double is refused even when whole: 5.0 raises and `out` keeps its value.
void readInt(const boost::json::value& v, std::string_view key, std::int64_t& out) {
  if (v.is_null()) return;
  if (v.is_int64()) {
    out = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get_uint64());
  } else {
    wrongType(key, "a 64-bit integer");
  }
}

// Unlike the other fields, null is no intStr: it fails.
void readStrInt(const boost::json::value& v, std::string_view key, intStr& out) { out = readIntStr(v, key); }

void readProps(const boost::json::value& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) return;
  if (!v.is_object()) wrongType("props", "an object of texts");
  // Collected aside and moved in at the end, so a bad value leaves the old props untouched. A null
  // value keeps its key with an empty text: {"a": null} gives "a" the text "".
  std::map<std::string, std::string> props;
  for (const auto& [key, value] : v.get_object()) {
    std::string text;
    readText(value, "props", text);
    props[std::string(key)] = std::move(text);
  }
  out = std::move(props);
}

}  // namespace

boost::json::value toJSON(intStr v) { return boost::json::string(std::to_string(v.value)); }

intStr readIntStr(const boost::json::value& v, std::string_view key) {
  if (!v.is_string()) throw TracedError(fmt::format("device: value of '{}' is not a decimal text", key));
  std::string_view text = v.get_string();
  std::string_view digits = text;
  // std::from_chars takes a minus but no plus, so one plus is cut off: "+5" is read as "5". In
  // "+-5" it stays, so that the text fails instead of reading as -5.
  if (digits.starts_with('+') && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // `end` must reach the last byte, or "1x" would pass as 1; `ec` catches texts without digits and
  // values past 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    throw TracedError(fmt::format("device: value of '{}' is not a decimal integer: \"{}\"", key, text));
  }
  return intStr(value);
}

StoreLock::StoreLock() : lock_(storeMutex()) {}

std::string device::GetStateTxt() const {
  switch (Installed.value) {
    case 0: return "未安装";
    case 1: return "正常";
    case 2: return "失联";
    case 3: return "异常";
    default: return "未知";
  }
}

// Paths are put together by appending, as std::filesystem would join them: the list views load
// a thousand device files per request, and joining each path through std::filesystem cost
// about a sixth of reading the file.
std::string deviceRoot() {
  std::string root = cfg.CachePath;
  // An empty cache path gets no slash, which would turn the relative a2s/device into a path from
  // the filesystem root.
  if (!root.empty() && root.back() != '/') root += '/';
  root += "a2s/device";
  return root;
}

std::string bucketOf(std::string_view fileName) {
  auto crc = crc32(0, reinterpret_cast<const Bytef*>(fileName.data()), static_cast<uInt>(fileName.size()));
  return fmt::format("{:x}", crc).substr(0, 2);
}

namespace {

// <root>/<bucket>/<KestID>.json.
std::string filePathOf(std::int64_t kestID) {
  // The hash covers the name with its extension: 1.json lies in bucket 4a. With another spelling
  // of the name, existing files would be looked for in other buckets.
  std::string name = std::to_string(kestID) + ".json";
  std::string path = deviceRoot();
  path += '/';
  path += bucketOf(name);
  path += '/';
  path += name;
  return path;
}

}  // namespace

std::string device::path() const {
  std::string file = filePathOf(KestID.value);
  files::makeDirs(fs::path(file).parent_path());
  return file;
}

boost::json::value toJSON(const device& d) {
  // boost::json::object keeps insertion order, so the order of these assignments is the order in
  // the file. A field left out reads back as its default because decodeDevice starts from a fresh
  // record.
  boost::json::object o;
  o["installed"] = toJSON(d.Installed);
  o["serial"] = d.Serial;
  o["type"] = d.Type;
  if (!d.UserSN.empty()) o["usersn"] = d.UserSN;
  o["kestid"] = toJSON(d.KestID);
  o["latitude"] = d.Latitude;
  o["longitude"] = d.Longitude;
  o["network"] = d.Network;
  if (!d.Voltage.empty()) o["voltage"] = d.Voltage;
  if (!d.Battery.empty()) o["battery"] = d.Battery;
  if (d.PhotoTaken != 0) o["photo_taken"] = d.PhotoTaken;
  if (d.PhotoUp != 0) o["photo_up"] = d.PhotoUp;
  if (d.PhotoUp24 != 0) o["photo_up24"] = d.PhotoUp24;
  if (!d.Storage.empty()) o["storage"] = d.Storage;
  o["last_tx"] = d.LastTx;
  o["last_hb"] = d.LastHb;
  o["install_tx"] = d.InstallTx;
  return o;
}

std::string deviceFile(const device& d) { return platform::json::encode(toJSON(d)); }

void readDevice(const boost::json::value& v, device& d) {
  if (v.is_null()) return;
  if (!v.is_object()) throw TracedError("device: not a JSON object");
  for (const auto& [key, value] : v.get_object()) {
    std::string_view k = key;
    if (k == "installed") readStrInt(value, k, d.Installed);
    else if (k == "serial") readText(value, k, d.Serial);
    else if (k == "type") readText(value, k, d.Type);
    else if (k == "usersn") readText(value, k, d.UserSN);
    else if (k == "kestid") readStrInt(value, k, d.KestID);
    else if (k == "latitude") readText(value, k, d.Latitude);
    else if (k == "longitude") readText(value, k, d.Longitude);
    else if (k == "network") readText(value, k, d.Network);
    else if (k == "voltage") readText(value, k, d.Voltage);
    else if (k == "battery") readText(value, k, d.Battery);
    else if (k == "photo_taken") readInt(value, k, d.PhotoTaken);
    else if (k == "photo_up") readInt(value, k, d.PhotoUp);
    else if (k == "photo_up24") readInt(value, k, d.PhotoUp24);
    else if (k == "storage") readText(value, k, d.Storage);
    else if (k == "last_tx") readInt(value, k, d.LastTx);
    else if (k == "last_hb") readInt(value, k, d.LastHb);
    else if (k == "install_tx") readInt(value, k, d.InstallTx);
    else if (k == "props") readProps(value, d.Props);
    else if (k == "updated") readStrInt(value, k, d.Updated);
  }
}

device decodeDevice(std::string_view text) {
  device d;
  readDevice(platform::json::parse(text, {.allowInvalidUtf8 = true}), d);
  return d;
}

device loadDevice(std::uint32_t kestID) {
  try {
    // Read without the store lock: a save renames a finished file over the path, so a reader meets
    // the old text or the new one, not a mixture.
    return decodeDevice(files::readFile(filePathOf(kestID)));
  } catch (...) {
    logra::Catch(std::current_exception());
    throw;
  }
}

void device::Save() const {
  StoreLock held;
  Save(held);
}

void device::Save(const StoreLock&) const {
  std::string target = path();
  device copy = *this;
  copy.Props.clear();
  copy.Updated = 0;
  std::string text = deviceFile(copy);
  auto id = static_cast<std::uint32_t>(KestID.value);
  files::replaceFile(target, ".wip", text, [&] {
    stateIndex().Add(std::to_string(Installed.value), id);
    networkIndex().Add(Network, id);
    typeIndex().Add(Type, id);
  });
}

void device::Remove() const {
  StoreLock held;
  // path() makes the bucket even if the device has no file; the rmdir at the end takes it away
  // again.
  std::string target = path();
  if (files::exists(target)) ::unlink(target.c_str());  // a failure to delete is ignored
  auto id = static_cast<std::uint32_t>(KestID.value);
  stateIndex().Remove(id);
  networkIndex().Remove(id);
  typeIndex().Remove(id);
  ::rmdir(fs::path(target).parent_path().c_str());  // only an empty folder goes; failures ignored
}

}  // namespace trov
