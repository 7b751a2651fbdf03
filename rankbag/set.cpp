/*
 * Keeps IDs in a Roaring bitmap and scored entries in a vector that is re-sorted on demand, both
 * guarded by one shared mutex. Each change to the bitmap ends by storing its cardinality in an
 * atomic, which is what Count reads without the lock. Operations that may re-sort the list take
 * the lock exclusively, even when they only read the IDs. Load and Save do their stream work
 * outside the lock: Load builds a separate bitmap and list and swaps them in, and Save copies both
 * out as bytes before compressing.
 */
#include "rankbag/set.h"

#include "rankbag/internal/archive.h"
#include "rankbag/internal/portable.h"

#include "platform/stack/stack.h"

#include <roaring/roaring.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>

namespace rankbag {

namespace {

roaring_bitmap_t* newBitmap() {
  roaring_bitmap_t* b = roaring_bitmap_create();
  if (b == nullptr) throw std::bad_alloc();
  return b;
}

// Owns a bitmap until it is handed over.
struct BitmapOwner {
  roaring_bitmap_t* b = nullptr;
  ~BitmapOwner() {
    if (b != nullptr) roaring_bitmap_free(b);
  }
};

bool byID(const Item& a, const Item& b) { return a.ID < b.ID; }
// Equal scores fall back to the ID because std::sort is not stable; without it their order could
// differ between sorts.
bool byScore(const Item& a, const Item& b) { return a.Score < b.Score || (a.Score == b.Score && a.ID < b.ID); }

std::uint32_t le32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}

void putLE32(std::string& out, std::uint32_t v) {
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  out.append(b, 4);
}

}  // namespace

void items::sortByID() {
  // The flag alone decides whether to sort, so code that changes the data directly must keep the
  // flag true to the order.
  if (!rank) return;
  std::sort(data.begin(), data.end(), byID);
  rank = false;
}

void items::sortByScore() {
  if (rank) return;
  std::sort(data.begin(), data.end(), byScore);
  rank = true;
}

void items::add(std::uint32_t id, float score) {
  // The binary search below needs ID order, so adding to a list in score order costs a full sort
  // first and leaves it in ID order.
  sortByID();
  auto at = std::lower_bound(data.begin(), data.end(), Item{id, 0}, byID);
  if (at != data.end() && at->ID == id) {
    at->Score = score;
  } else {
    data.insert(at, Item{id, score});
  }
}

bool items::remove(std::uint32_t id) {
  sortByID();
  auto at = std::lower_bound(data.begin(), data.end(), Item{id, 0}, byID);
  if (at == data.end() || at->ID != id) return false;
  data.erase(at);
  return true;
}

void items::clear() {
  data.clear();
  rank = false;
}

void items::save(std::string& out) {
  if (data.empty()) return;
  sortByID();
  out.reserve(out.size() + data.size() * 8);
  for (const Item& item : data) {
    putLE32(out, item.ID);
    putLE32(out, std::bit_cast<std::uint32_t>(item.Score));
  }
}

void items::load(std::string_view bytes) {
  if (bytes.size() % 8 != 0) throw platform::stack::TracedError("unexpected EOF");
  std::vector<Item> read(bytes.size() / 8);
  for (std::size_t i = 0; i < read.size(); ++i) {
    read[i].ID = le32(bytes.data() + 8 * i);
    read[i].Score = std::bit_cast<float>(le32(bytes.data() + 8 * i + 4));
  }
  data = std::move(read);
  rank = false;
}

SetPtr New() { return std::make_shared<Set>(); }

Set::Set() : rbm_(newBitmap()) {}

Set::~Set() { roaring_bitmap_free(rbm_); }

void Set::Add(std::span<const std::uint32_t> ids) {
  std::unique_lock lock(mutex_);
  // A short batch is counted as it goes in, which spares recounting the whole bitmap. Only IDs
  // that were new count: adding {7, 7, 9} to an empty set gives 2.
  if (ids.size() <= 16) {
    std::uint64_t added = 0;
    for (std::uint32_t id : ids) added += roaring_bitmap_add_checked(rbm_, id) ? 1 : 0;
    // The relaxed load is enough because writers hold the lock exclusively, so no other thread can
    // change the count in between.
    count_.store(count_.load(std::memory_order_relaxed) + added, std::memory_order_release);
    return;
  }
  roaring_bitmap_add_many(rbm_, ids.size(), ids.data());
  count_.store(roaring_bitmap_get_cardinality(rbm_), std::memory_order_release);
}

void Set::Remove(std::uint32_t id) {
  std::unique_lock lock(mutex_);
  if (roaring_bitmap_remove_checked(rbm_, id)) {
    count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  }
  // Runs even when the bitmap lacked the ID, since the two are kept separately and Load does not
  // compare them.
  lst_.remove(id);
}

bool Set::Has(std::uint32_t id) const {
  std::shared_lock lock(mutex_);
  return roaring_bitmap_contains(rbm_, id);
}

SetPtr Set::Clone() const {
  auto copy = New();
  std::shared_lock lock(mutex_);
  roaring_bitmap_t* b = roaring_bitmap_copy(rbm_);
  if (b == nullptr) throw std::bad_alloc();
  // The copy has not been shared yet, so its own mutex need not be taken. Its empty bitmap is
  // freed only once the new one exists, so a failed copy leaves it intact for the destructor.
  roaring_bitmap_free(copy->rbm_);
  copy->rbm_ = b;
  copy->lst_ = lst_;
  copy->count_.store(count_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return copy;
}

std::uint64_t Set::Count() const { return count_.load(std::memory_order_acquire); }

void Set::Iterate(bool byScore, const std::function<bool(std::uint32_t id)>& each) {
  // Exclusive because sorting by score reorders the list.
  std::unique_lock lock(mutex_);
  if (byScore) {
    lst_.sortByScore();
    for (const Item& item : lst_.data) {
      if (!each(item.ID)) return;
    }
    return;
  }
  roaring_uint32_iterator_t it;
  roaring_init_iterator(rbm_, &it);
  std::uint32_t batch[256];
  for (;;) {
    std::uint32_t n = roaring_read_uint32_iterator(&it, batch, 256);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!each(batch[i])) return;
    }
    // A short batch marks the end. With exactly 512 IDs the reads give 256, 256 and then 0.
    if (n < 256) return;
  }
}

void Set::And(const Set& other) {
  std::unique_lock lock(mutex_);
  // Taking a shared lock on a mutex this thread already holds exclusively would be undefined
  // behaviour.
  if (&other != this) {
    std::shared_lock otherLock(other.mutex_);
    roaring_bitmap_and_inplace(rbm_, other.rbm_);
  }
  // resort: the entries whose IDs stayed, in ID order.
  std::erase_if(lst_.data, [&](const Item& item) { return !roaring_bitmap_contains(rbm_, item.ID); });
  // Erasing keeps the relative order of what stays, so only a list in score order needs sorting.
  if (lst_.rank) std::sort(lst_.data.begin(), lst_.data.end(), byID);
  lst_.rank = false;
  count_.store(roaring_bitmap_get_cardinality(rbm_), std::memory_order_release);
}

void Set::Or(const Set& other) {
  std::unique_lock lock(mutex_);
  if (&other != this) {
    std::shared_lock otherLock(other.mutex_);
    roaring_bitmap_or_inplace(rbm_, other.rbm_);
  }
  lst_.clear();
  count_.store(roaring_bitmap_get_cardinality(rbm_), std::memory_order_release);
}

struct Set::Loaded {
  // Starts as an empty bitmap, never null, so that install can swap it in even when nothing was
  // read.
  BitmapOwner rbm{newBitmap()};
  items lst;
};

void Set::install(Loaded& loaded) {
  std::unique_lock lock(mutex_);
  // The old bitmap passes to the loaded object, which frees it when Load ends, after the lock is
  // released.
  std::swap(rbm_, loaded.rbm.b);
  lst_ = std::move(loaded.lst);
  count_.store(roaring_bitmap_get_cardinality(rbm_), std::memory_order_release);
}

void Set::Load(std::istream& in) {
  // The file is read into a bitmap and list of its own, which replace the set's on every way
  // out: whole on success, as far as they were read on a failure.
  Loaded loaded;
  try {
    // Built inside the try so that a bad gzip header also reaches the handler and installs the
    // empty bitmap and list.
    internal::ArchiveReader archive(in);
    while (auto name = archive.next()) {
      if (*name == "rbm") {
        std::string bytes = archive.content();
        std::size_t used = internal::checkPortable(bytes);
        roaring_bitmap_t* b = roaring_bitmap_portable_deserialize_safe(bytes.data(), used);
        if (b == nullptr) throw platform::stack::TracedError("invalid portable bitmap: not read");
        // The earlier bitmap goes only after the new one was checked and built, so a bad entry
        // leaves it in place; of several good "rbm" entries the last wins.
        roaring_bitmap_free(loaded.rbm.b);
        loaded.rbm.b = b;
      } else if (*name == "lst") {
        loaded.lst.load(archive.content());
      }
    }
  } catch (...) {
    install(loaded);
    throw;
  }
  install(loaded);
}

void Set::Save(std::ostream& out) {
  std::string rbm, lst;
  {
    // Exclusive because saving the list may re-sort it by ID.
    std::unique_lock lock(mutex_);
    rbm.resize(roaring_bitmap_portable_size_in_bytes(rbm_));
    rbm.resize(roaring_bitmap_portable_serialize(rbm_, rbm.data()));
    lst_.save(lst);
  }
  // The entries only view the two strings, which must therefore outlive the write.
  std::vector<internal::Entry> entries{{"rbm", rbm}};
  if (!lst.empty()) entries.push_back({"lst", lst});
  internal::writeArchive(out, entries);
}

}  // namespace rankbag
