/*
 * Counts the requests inside each chunk folder under one mutex and deletes a marked folder when
 * its count reaches zero. `enter` hands out a Use, which reports back once, through its own
 * `leave` or its destructor.
 */
#include "fileway/internal/folders.h"

#include <filesystem>
#include <utility>

namespace fileway::internal {

ChunkFolders::Use::Use(Use&& other) noexcept
    : folders_(std::exchange(other.folders_, nullptr)), folder_(std::move(other.folder_)) {}

ChunkFolders::Use::~Use() {
  if (folders_ != nullptr) folders_->leave(folder_, false);
}

std::error_code ChunkFolders::Use::leave(bool remove) {
  if (folders_ == nullptr) return {};
  // Clearing `folders_` first keeps the destructor from counting this stay out twice.
  return std::exchange(folders_, nullptr)->leave(folder_, remove);
}

ChunkFolders::Use ChunkFolders::enter(const std::string& folder) {
  std::unique_lock lock(mutex_);
  removed_.wait(lock, [&] {
    auto found = entries_.find(folder);
    return found == entries_.end() || !found->second.removing;
  });
  ++entries_[folder].inside;
  return Use(*this, folder);
}

std::error_code ChunkFolders::leave(const std::string& folder, bool remove) {
  std::unique_lock lock(mutex_);
  auto found = entries_.find(folder);
  Entry& entry = found->second;
  --entry.inside;
  entry.marked = entry.marked || remove;
  if (entry.inside > 0) return {};
  if (!entry.marked) {
    entries_.erase(found);
    return {};
  }
  // The last one out removes the folder, off the lock; arrivals wait for it meanwhile.
  entry.removing = true;
  lock.unlock();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  lock.lock();
  // Erased by key: other folders may have been entered while unlocked, and a rehash would
  // invalidate `found`.
  entries_.erase(folder);
  removed_.notify_all();
  return ec;
}

}  // namespace fileway::internal
