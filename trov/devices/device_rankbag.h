// The index groups of the device store: per group ("network", "state", "type") a map from key
// to the set of KestIDs having it, each key's set kept in the file
// <cache_path>/a2s/device/<group>/<key>. A KestID is in at most one key of a group; keys that
// lose their last KestID stay, with an empty set.
//
//   trov::networkIndex().Add("A:farm", 7);
//   if (auto set = trov::stateIndex().Load("2")) lost = set->Count();
//
// Locks, always in this order: the store lock (device.h), a group's save lock, the turn of a
// file being replaced (files.h), a group's read/write lock, a set's own lock.
#pragma once

#include "rankbag/set.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace trov {

class deviceIndex {
 public:
  using Keys = std::map<std::string, rankbag::SetPtr, std::less<>>;

  // A group named `group` holding the keys of `index`.
  explicit deviceIndex(std::string group, Keys index = {});
  deviceIndex(const deviceIndex&) = delete;
  deviceIndex& operator=(const deviceIndex&) = delete;

  // The group's name, also its folder's.
  const std::string& group() const { return group_; }

  // Takes `kestID` out of every other key of the group and adds it to `key`'s set, made when
  // the key is new.
  void Add(const std::string& key, std::uint32_t kestID);
  // Takes `kestID` out of every key whose set has it.
  void Remove(std::uint32_t kestID);
  // The set of `key`, or none. Callers only read it; it stays the group's.
  rankbag::SetPtr Load(std::string_view key) const;
  // Calls `each` with every key and its set, in byte order of the keys, under the group's read
  // lock (`each` must not change the group).
  void forEach(const std::function<void(const std::string& key, const rankbag::SetPtr& set)>& each) const;

  // Writes every key's set to its file through "<key>.wip" (mode 0666), renamed once written
  // and closed, creating the group folder (mode 0777). The sets are copied under the group's
  // read lock, so the files are one state of the group, and written after it is released.
  // Saves of one group run one at a time, so a later state is never overwritten by an earlier.
  // Keys that are no plain file name (empty, ".", "..", holding "/" or NUL, or too long to
  // take the ".wip" suffix within 255 bytes) are kept in memory only. Raises on the first
  // failure; keys not yet written keep their earlier files.
  void Save() const;

  // Replaces the group's keys by those of `loaded` (which is left empty).
  void assign(deviceIndex& loaded);

 private:
  std::string group_;
  mutable std::mutex saveMutex_;
  mutable std::shared_mutex mutex_;
  Keys index_;
};

// Whether `key` may name an index file (see deviceIndex::Save).
bool isFileKey(std::string_view key);

// The folder of the group `group`, <cache_path>/a2s/device/<group>.
std::string groupDir(std::string_view group);

// The group `group` as its folder holds it: every entry a key named by the entry's name with
// the set its file holds; a missing group folder, or a group path that is no folder, is an
// empty group. A file "<name>.wip" that does not load is the leftover of an interrupted
// save: it is removed and logged. Any other entry that cannot be opened or loaded raises
// ("read <path>: Is a directory", "load <path>: <why>").
std::unique_ptr<deviceIndex> loadDeviceIndex(const std::string& group);

// The three groups of the process. Empty until initDeviceIndex.
deviceIndex& networkIndex();
deviceIndex& stateIndex();
deviceIndex& typeIndex();

// Loads "network", "state" and "type" from their folders into the three groups; raises what
// loadDeviceIndex raises (nothing changes then). Called once, by the start of the device
// monitor, before its tasks start.
void initDeviceIndex();

}  // namespace trov
