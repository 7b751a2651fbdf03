/*
 * Maintains maps from a key to the set of KestIDs filed under it, one map per group, and moves
 * them between memory and a folder with one file per key. At the start initDeviceIndex reads three
 * folders into the process's groups; from then on Add and Remove change the sets in memory under
 * the group's write lock, and Save copies them under the read lock before writing. Changes made
 * since the last Save exist in memory only.
 */
#include "trov/devices/device_rankbag.h"

#include "trov/conf.h"
#include "trov/devices/files.h"
#include "trov/devices/test_hooks.h"
#include "trov/log.h"

#include "kestlib/checks.h"
#include "logra/catch.h"
#include "platform/stack/stack.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <vector>

namespace trov {

namespace {

namespace fs = std::filesystem;
using platform::stack::TracedError;

constexpr std::string_view kTempSuffix = ".wip";

// The names in the folder `dir`, in byte order; nothing when it is missing or no folder.
std::vector<std::string> entries(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    throw TracedError("stat " + dir + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return {};
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw TracedError("open " + dir + ": " + std::strerror(errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, so errno, cleared first, tells the two
  // apart; it is kept before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) throw TracedError("read " + dir + ": " + std::strerror(err));
  std::sort(names.begin(), names.end());
  return names;
}

rankbag::SetPtr loadSet(const std::string& path) {
  std::istringstream in(files::readFile(path));
  auto set = rankbag::New();
  try {
    set->Load(in);
  } catch (const std::exception& e) {
    throw TracedError("load " + path + ": " + e.what());
  }
  return set;
}

// lstat does not follow links, so a symbolic link ending in .wip does not count as a leftover and
// is not deleted.
bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

deviceIndex::deviceIndex(std::string group, Keys index) : group_(std::move(group)), index_(std::move(index)) {}

void deviceIndex::Add(const std::string& key, std::uint32_t kestID) {
  std::unique_lock lock(mutex_);
  auto found = index_.find(key);
  // A KestID is in one key at most: when `key` holds it already, no other key does.
  if (found != index_.end() && found->second->Has(kestID)) return;
  // Runs under the same write lock as the Add below, so the copy made by Save cannot catch a
  // KestID midway between two keys.
  for (auto& [other, set] : index_) {
    if (set->Has(kestID)) set->Remove(kestID);
  }
  if (found == index_.end()) found = index_.emplace(key, rankbag::New()).first;
  found->second->Add(kestID);
}

void deviceIndex::Remove(std::uint32_t kestID) {
  std::unique_lock lock(mutex_);
  // Emptied keys stay in the map so that the next Save overwrites their files with an empty set.
  // Save deletes no key files, so a dropped key would come back with its old KestIDs at the next
  // load.
  for (auto& [key, set] : index_) {
    if (set->Has(kestID)) set->Remove(kestID);
  }
}

rankbag::SetPtr deviceIndex::Load(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto found = index_.find(key);
  return found == index_.end() ? nullptr : found->second;
}

void deviceIndex::forEach(const std::function<void(const std::string&, const rankbag::SetPtr&)>& each) const {
  std::shared_lock lock(mutex_);
  for (const auto& [key, set] : index_) each(key, set);
}

void deviceIndex::Save() const {
  // Saves take turns from the copy to the last file: each leaves one state of the group, the
  // later state last.
  std::lock_guard saving(saveMutex_);
  std::string dir = groupDir(group_);
  files::makeDirs(dir);
  std::vector<std::pair<std::string, rankbag::SetPtr>> copies;
  {
    std::shared_lock lock(mutex_);
    copies.reserve(index_.size());
    for (const auto& [key, set] : index_) {
      if (isFileKey(key)) copies.emplace_back(key, set->Clone());
    }
  }
  const std::string keySaved = "index-key-saved:" + group_;
  for (const auto& [key, set] : copies) {
    std::ostringstream file;
    set->Save(file);
    files::replaceFile(dir + "/" + key, kTempSuffix, file.view());
    crashPoint(keySaved);
  }
}

void deviceIndex::assign(deviceIndex& loaded) {
  // The two locks are taken one after the other, never together, so no lock order between groups
  // is needed. `taken` outlives the second lock, so the old sets are let go after it is released.
  Keys taken;
  {
    std::unique_lock lock(loaded.mutex_);
    taken.swap(loaded.index_);
  }
  std::unique_lock lock(mutex_);
  index_.swap(taken);
}

bool isFileKey(std::string_view key) {
  // The key's file is written under the key with the suffix, which must be a plain name too.
  return kestlib::isPlainFileName(key) && key.size() + kTempSuffix.size() <= platform::files::kMaxFileNameBytes;
}

std::string groupDir(std::string_view group) {
  return (fs::path(cfg.CachePath) / "a2s" / "device" / std::string(group)).string();
}

std::unique_ptr<deviceIndex> loadDeviceIndex(const std::string& group) {
  std::string dir = groupDir(group);
  deviceIndex::Keys sets;
  for (const std::string& name : entries(dir)) {
    std::string path = dir + "/" + name;
    try {
      // Loading is tried before the suffix is looked at, because a key may itself end in .wip;
      // only a file that fails to load can be a leftover.
      sets.emplace(name, loadSet(path));
    } catch (const std::exception& e) {
      // What an interrupted save leaves: a temporary that never became its key's file.
      if (!name.ends_with(kTempSuffix) || !isRegularFile(path)) throw;
      ::unlink(path.c_str());
      logger("removed the leftover {{path}} of an interrupted save: {{err}}", "path", path, "err", e.what());
    }
  }
  return std::make_unique<deviceIndex>(group, std::move(sets));
}

deviceIndex& networkIndex() {
  static deviceIndex group("network");
  return group;
}

deviceIndex& stateIndex() {
  static deviceIndex group("state");
  return group;
}

deviceIndex& typeIndex() {
  static deviceIndex group("type");
  return group;
}

void initDeviceIndex() {
  auto network = loadDeviceIndex("network");
  auto state = loadDeviceIndex("state");
  auto type = loadDeviceIndex("type");
  // All three folders have been read by now, so a failure in the last one leaves the groups as
  // they were.
  networkIndex().assign(*network);
  stateIndex().assign(*state);
  typeIndex().assign(*type);
}

}  // namespace trov
