#include "trov/devices/devmon.h"

#include "trov/conf.h"
#include "trov/devices/a2s.h"
#include "trov/devices/cache.h"
#include "trov/devices/device.h"
#include "trov/devices/device_rankbag.h"
#include "trov/devices/files.h"
#include "trov/devices/test_hooks.h"
#include "trov/networks/sched_tokens.h"
#include "trov/store.h"

#include "logra/catch.h"
#include "logra/log.h"
#include "platform/json/encode.h"
#include "platform/json/tree.h"
#include "platform/stack/stack.h"
#include "rowkit/rows.h"

#include <boost/json/object.hpp>
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <filesystem>
#include <limits>

namespace trov {

namespace {

namespace fs = std::filesystem;
using platform::stack::TracedError;

const logra::Emitter& a2sa() {
  static const logra::Emitter log = logra::NewLogger("basename", "a2sa.log");
  return log;
}

std::string a2sDir() { return (fs::path(cfg.CachePath) / "a2s").string(); }

// A property read as a decimal integer with an optional sign; 0 when missing or not one.
std::int64_t intProp(const std::map<std::string, std::string>& props, const char* key) {
  auto found = props.find(key);
  if (found == props.end()) return 0;
  std::string_view text = found->second;
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

std::string textProp(const std::map<std::string, std::string>& props, const char* key) {
  auto found = props.find(key);
  return found == props.end() ? std::string() : found->second;
}

// Derives the display fields of a scheduler's record; false when it is to be skipped.
bool derive(device& d, std::int64_t now) {
  const auto& props = d.Props;
  d.Type = textProp(props, "type");
  if (d.Type.empty()) {
    a2sa()("skipped kestid '{{lid}}' (no type)", "lid", d.KestID.value);
    return false;
  }
  d.UserSN = textProp(props, "usersn");
  d.Latitude = textProp(props, "latitude");
  d.Longitude = textProp(props, "longitude");
  d.Voltage = fmt::format("{:.1f}V", static_cast<double>(intProp(props, "voltage")) / 10);
  if (d.Type == "camera") {
    std::int64_t power = intProp(props, "power");
    d.Battery = fmt::format("{}%", power);
    double capacity = static_cast<double>(intProp(props, "diskCap"));
    double free = capacity - static_cast<double>(intProp(props, "diskUsed"));
    d.Storage = fmt::format("{:.1f}G / {:.1f}G", free / 1000000, capacity / 1000000);
    // A capacity of 0 gives NaN or an infinity here, never a trap: NaN is not below 10.
    if (d.Installed == 1 && (power < 10 || 100 * free / capacity < 10)) d.Installed = 3;
  }
  d.LastHb = d.Updated;
  d.PhotoTaken = intProp(props, "photoNum");
  if (props.contains("last_tx")) d.LastTx = intProp(props, "last_tx");
  if (props.contains("photo_up")) d.PhotoUp = intProp(props, "photo_up");
  if (props.contains("photo_up24")) d.PhotoUp24 = intProp(props, "photo_up24");
  if (d.Installed != 0 && now - d.LastHb > kSilenceMillis) d.Installed = 2;
  return true;
}

struct Page {
  std::size_t records = 0;
  std::int64_t highest = std::numeric_limits<std::int64_t>::min();  // of every record, skipped ones too
};

Page fetchPage(const kestlib::SchedulerAddr& at, const std::string& token, std::int64_t anchor, std::int64_t& mark,
               const std::function<std::int64_t()>& now) {
  std::vector<device> records = a2s::deviceChanges(at, token, anchor, kPageLimit);
  Page page{records.size()};
  std::int64_t time = now();
  for (device& d : records) {
    page.highest = std::max(page.highest, d.Updated.value);
    // Only KestIDs that name a file of their own: 5000000000 would wrap onto another one.
    if (d.KestID <= 0 || d.KestID > 0xFFFFFFFF) continue;
    d.Serial = kestID2SN().Get(static_cast<std::uint32_t>(d.KestID.value)).value_or("");
    if (!derive(d, time)) continue;
    d.Save();
    if (d.Updated > mark) {
      mark = d.Updated;
      progress().set(at.ident, mark);
    }
  }
  return page;
}

// The bucket folders of the device store are named by one or two hexadecimal digits; the group
// folders ("network", "state", "type") are not, and their keys may end in ".json".
bool isBucket(std::string_view name) {
  return !name.empty() && name.size() <= 2 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw TracedError("open " + dir + ": " + std::strerror(errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::int64_t> Progress::get(const std::string& ident) const {
  std::lock_guard lock(mutex_);
  auto found = marks_.find(ident);
  if (found == marks_.end()) return std::nullopt;
  return found->second;
}

void Progress::set(const std::string& ident, std::int64_t mark) {
  std::lock_guard lock(mutex_);
  marks_[ident] = mark;
}

std::map<std::string, std::int64_t> Progress::entries() const {
  std::lock_guard lock(mutex_);
  return marks_;
}

void Progress::clear() {
  std::lock_guard lock(mutex_);
  marks_.clear();
}

Progress& progress() {
  static Progress register_;
  return register_;
}

std::string progressPath() { return (fs::path(a2sDir()) / "progress").string(); }

std::string progressFile(const std::map<std::string, std::int64_t>& marks) {
  boost::json::object o;
  for (const auto& [ident, mark] : marks) o[ident] = mark;
  return platform::json::encode(platform::json::sortedObject(std::move(o)), {.indent = 0});
}

void loadProgress() {
  logra::Catch([&] {
    boost::json::value v = platform::json::parse(files::readFile(progressPath()));
    if (!v.is_object()) throw TracedError("progress: not a JSON object");
    std::map<std::string, std::int64_t> marks;
    for (const auto& [ident, mark] : v.get_object()) {
      if (!mark.is_int64()) throw TracedError("progress: the mark of '" + std::string(ident) + "' is not an integer");
      marks[std::string(ident)] = mark.get_int64();
    }
    for (const auto& [ident, mark] : marks) progress().set(ident, mark);
  });
}

void saveProgress(const std::map<std::string, std::int64_t>& marks) {
  logra::Catch([&] { files::replaceFile(progressPath(), ".new", progressFile(marks)); });
}

bool aggregatePass(const std::string& ident, const std::string& token, const std::function<std::int64_t()>& now) {
  const auto started = std::chrono::steady_clock::now();
  auto done = [&] {
    a2sa()("aggregate done: ident={{id}}, elapsed={{el}}", "id", ident, "el",
           std::chrono::steady_clock::now() - started);
  };
  a2sa()("aggregate: ident={{id}}", "id", ident);
  try {
    rowkit::Records rows =
        rowkit::FetchRows(db->Query("SELECT host,http_port FROM scheduler WHERE ident=? AND type='A'", ident));
    if (rows.empty()) {
      a2sa()("unknown identity '{{id}}'", "id", ident);
      done();
      return true;
    }
    kestlib::SchedulerAddr at{ident, rows.front().Str("host"), rows.front().Int("http_port")};
    std::int64_t mark = progress().get(ident).value_or(0);
    const std::int64_t start = now();
    std::int64_t anchor = std::max<std::int64_t>(mark - kRewindMillis, 0);
    for (;;) {
      Page page = fetchPage(at, token, anchor, mark, now);
      a2sa()("processed {{cnt}} devices", "cnt", page.records);
      if (static_cast<std::int64_t>(page.records) < kPageLimit || mark > start) break;
      // A full page that does not get past its anchor would come back the same.
      if (page.highest <= anchor) break;
      anchor = page.highest;
    }
    a2sa()("terminating: limit={{l}}, started={{st}}, updated={{up}}", "l", kPageLimit, "st", start, "up", mark);
    // The marks reach their file only after the groups that hold their records: a crash or a
    // failure before then leaves the earlier marks, and the next pass after a restart fetches
    // these pages again. They are taken before the groups are copied, so every record they
    // cover is in the saved groups. The groups are saved once per pass, not after every page:
    // a save writes the file of every key, and a crash costs at most one pass's pages again.
    const auto covered = progress().entries();
    crashPoint("aggregate-pages-done");
    stateIndex().Save();
    networkIndex().Save();
    typeIndex().Save();
    saveProgress(covered);
  } catch (...) {
    done();
    logra::Catch(std::current_exception(), nullptr, "basename", "a2sa.log");
    return false;
  }
  done();
  return true;
}

void aggregateCycle(const TokenEntries& tokens, const std::function<std::int64_t()>& now) {
  for (const auto& [ident, token] : tokens) aggregatePass(ident, token, now);
}

void updateDeviceStates(std::int64_t now) {
  std::string root = (fs::path(a2sDir()) / "device").string();
  bool changed = false;
  for (const std::string& bucket : listDir(root)) {
    std::string dir = root + "/" + bucket;
    if (!isBucket(bucket) || !isDir(dir)) continue;
    for (const std::string& name : listDir(dir)) {
      if (name.size() < 5 || !name.ends_with(".json")) continue;
      std::string path = dir + "/" + name;
      // Held from the reading to the saving: a record the aggregator saves meanwhile is not
      // overwritten by this older one.
      StoreLock held;
      std::optional<device> d;
      logra::Catch([&] { d = decodeDevice(files::readFile(path)); }, nullptr, "path", path);
      if (!d || d->Installed == 0 || now - d->LastHb <= kSilenceMillis) continue;
      d->Installed = 2;
      d->Save(held);
      changed = true;
    }
  }
  if (changed) stateIndex().Save();
}

DeviceMonitor::DeviceMonitor(DeviceMonitorPlan plan) : plan_(std::move(plan)) {
  threads_.emplace_back([this] { aggregateLoop(); });
  threads_.emplace_back([this] { updateLoop(); });
}

DeviceMonitor::~DeviceMonitor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

bool DeviceMonitor::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

void DeviceMonitor::aggregateLoop() {
  bool ready = false;
  auto makeStore = [&] {
    logra::Catch([&] {
      files::makeDirs(a2sDir());
      ready = true;
    });
  };
  makeStore();
  loadProgress();
  for (;;) {
    a2sa()("pause for 1 minute...");
    if (!pause(plan_.aggregateEvery)) return;
    if (!ready) makeStore();
    logra::Catch([&] { aggregateCycle(plan_.tokens ? plan_.tokens() : schedulerTokens().Entries(), plan_.now); });
    if (plan_.afterCycle) plan_.afterCycle();
  }
}

void DeviceMonitor::updateLoop() {
  for (;;) {
    if (!pause(plan_.updateEvery)) return;
    logra::Catch([&] { updateDeviceStates(plan_.now()); });
    if (plan_.afterUpdate) plan_.afterUpdate();
  }
}

void startDeviceMonitor() {
  initDeviceIndex();
  static std::once_flag started;
  // Never stopped: the tasks run until the process ends.
  std::call_once(started, [] { new DeviceMonitor({.aggregateEvery = aggregateInterval(std::chrono::minutes(1))}); });
}

}  // namespace trov
