// Ranked ID sets: 32-bit unsigned IDs in a Roaring compressed bitmap, with an optional list of
// scored entries that walks the same IDs in score order, and a file form (one gzip stream of a
// tar archive) that keeps both. Every set is safe for concurrent use.
//
//   auto cameras = rankbag::New();  cameras->Add({7, 9});
//   auto mine = cameras->Clone();  mine->And(*online);  mine->Iterate(false, [](std::uint32_t id) { ...; return true; });
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct roaring_bitmap_s;

namespace rankbag {

// One scored entry.
struct Item {
  std::uint32_t ID = 0;
  float Score = 0;
  bool operator==(const Item&) const = default;
};

// The scored list: each ID at most once; `rank` false means `data` is in ascending ID order,
// true ascending Score order (equal scores by ascending ID). Operations re-sort lazily, only
// when the order they need is not the one `rank` records. Not synchronised: a `Set` guards its
// own list.
class items {
 public:
  std::vector<Item> data;
  bool rank = false;

  // Put `data` in ID order (rank false) / score order (rank true), unless it already is.
  void sortByID();
  void sortByScore();
  // Gives `id` the score `score`, inserting it in ID order when it has no entry.
  void add(std::uint32_t id, float score);
  // Deletes the entry of `id`; true when there was one.
  bool remove(std::uint32_t id);
  void clear();
  // Appends the entries in ID order to `out`, 8 bytes each: the ID, then the bit pattern of the
  // score, both unsigned 32-bit little-endian. Nothing for an empty list.
  void save(std::string& out);
  // Makes the 8-byte records of `bytes` the list, in the order read, with `rank` false. Raises
  // platform::stack::TracedError "unexpected EOF" and leaves the list as it was when the length
  // is not a multiple of 8.
  void load(std::string_view bytes);
};

class Set;
using SetPtr = std::shared_ptr<Set>;

// A new empty set: empty bitmap, empty list in ID order.
SetPtr New();

class Set {
 public:
  Set();
  ~Set();
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // Adds every ID to the bitmap; the list gets no entries.
  void Add(std::span<const std::uint32_t> ids);
  void Add(std::initializer_list<std::uint32_t> ids) { Add(std::span<const std::uint32_t>(ids.begin(), ids.size())); }
  void Add(std::uint32_t id) { Add(std::span<const std::uint32_t>(&id, 1)); }
  // Takes `id` out of the bitmap and its entry out of the list.
  void Remove(std::uint32_t id);
  // Whether the bitmap holds `id`.
  bool Has(std::uint32_t id) const;
  // A deep copy: the bitmap, the list entries in their current order and its order flag.
  SetPtr Clone() const;
  // The number of IDs in the bitmap. Never waits for a writer: it answers the count as the last
  // finished change left it.
  std::uint64_t Count() const;
  // Calls `each` with every ID of the bitmap in ascending order (`byScore` false) or with the
  // ID of every list entry in score order (`byScore` true, after which the list stays in score
  // order), until it answers false. `each` runs under the set's lock and must not use this set.
  void Iterate(bool byScore, const std::function<bool(std::uint32_t id)>& each);
  // The bitmap becomes its intersection with `other`'s; list entries whose IDs left the bitmap
  // are dropped (the rest keep their scores, in ID order). `other` must not be this set.
  void And(const Set& other);
  // The bitmap becomes its union with `other`'s; the list is emptied. `other` must not be this
  // set.
  void Or(const Set& other);

  // Replaces the whole set by the set file read from `in`: a gzip stream holding a tar archive
  // whose entry "rbm" holds the bitmap in the Roaring portable format (array, bitset and run
  // containers, with or without the run cookie) and whose optional entry "lst" holds the list;
  // entries of other names are skipped. Raises platform::stack::TracedError on a read error,
  // data that is not gzip (the set is then empty), a damaged archive or an entry that does not
  // read (the set keeps what was read before it).
  void Load(std::istream& in);
  // Writes the set file of the set to `out`: gzip at level 1 around a tar archive with the
  // entry "rbm" and, when the list is not empty, "lst" in ID order; each entry has mode 0644 and
  // its size, every other header field zero. Raises platform::stack::TracedError when `out`
  // fails. The lock is held while the set is copied out, not while the file is compressed.
  void Save(std::ostream& out);

 private:
  // The bitmap and list of a set file, read outside the lock.
  struct Loaded;
  void install(Loaded& loaded);

  mutable std::shared_mutex mutex_;
  roaring_bitmap_s* rbm_;
  items lst_;
  // The bitmap's cardinality, published after every change for `Count`.
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace rankbag
