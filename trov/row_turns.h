// Turns keyed by the natural keys of rows, for writers whose rows a transaction that waits on a
// peer may lock. A writer takes the keys of the rows it will lock (an item's serial and its
// parts', an order's id, a repair's, an SKU's material, a plan's id, a network's name, a
// scheduler's ident) before it opens its transaction and before its peer turn. A writer that
// meets a row held by a transaction stalled on its peer thus waits here, holding no connection,
// instead of waiting on the row's lock in the database with one of the pool's connections.
// Transactions that only share-lock a row (the type-A network writes of one scheduler) share
// its key, and a writer of the row waits for all of them.
//
//   trov::withRowTurns({trov::serialKey(serial), trov::orderKey(id)}, [&] {
//     rowkit::RunTx(*trov::db, work);   // no other writer of these rows is in a transaction now
//   });
//   trov::RowTurns turns({trov::networkKey(name)}, {trov::schedulerRowKey(ident)});   // the second shared
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trov {

// Turns of keys (texts compared exactly), each held by one taker alone or shared by several,
// handed out in arrival order per key: a taker alone after every holder before it, a sharer at
// once while the key is shared and nobody waits for it, and sharers that arrive one after the
// other together. A taker takes all its keys at once, one after the other in sorted order, so
// that two takers never wait for each other in a circle. A key has an entry only while someone
// holds it, so the map is as large as the keys held. A hold belongs to the thread that took it.
class KeyedTurns {
 public:
  // Turns whose takers wait at most `wait` for all their keys together.
  explicit KeyedTurns(std::chrono::milliseconds wait);
  KeyedTurns(const KeyedTurns&) = delete;
  KeyedTurns& operator=(const KeyedTurns&) = delete;

  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    // Gives each key to its first waiter, or drops its entry, unless the hold is nested.
    ~Hold();

   private:
    friend class KeyedTurns;
    Hold(KeyedTurns* turns, std::vector<std::string> keys, std::vector<std::string> shared)
        : turns_(turns), keys_(std::move(keys)), shared_(std::move(shared)) {}
    KeyedTurns* turns_;
    std::vector<std::string> keys_;    // sorted; empty for a nested hold
    std::vector<std::string> shared_;  // those of keys_ held shared, sorted
  };

  // A hold of every key of `keys` alone and of every key of `shared` shared (a key named twice
  // counts once, alone when it is named in `keys`). A thread that holds keys of these turns
  // already gets a nested hold at once when it holds every key asked for, alone where asked
  // alone; asking for any other raises a traced error, since waiting for it while holding others
  // could close a circle. Otherwise each key is taken after the takers that came before for it;
  // none when all were not taken within the wait, and then none stays taken.
  std::optional<Hold> take(const std::vector<std::string>& keys, const std::vector<std::string>& shared = {});

  // Whether the calling thread holds `key`, alone or shared.
  bool heldHere(const std::string& key) const;
  // Whether the calling thread holds any key of these turns.
  bool holdingHere() const;
  // How many takers wait for `key` now.
  int waiting(const std::string& key) const;
  // How many keys have an entry now (those held).
  std::size_t entries() const;

 private:
  struct Waiter {
    explicit Waiter(bool shared) : shared(shared) {}
    std::condition_variable granted;
    const bool shared;
    bool turn = false;
  };
  struct Entry {
    bool alone = false;         // held by one taker alone
    int sharers = 0;            // else held by this many sharers
    std::deque<Waiter*> queue;  // in arrival order
  };
  // With mu_ held: gives the entry's key to the waiters at the front of its queue that may hold it
  // now (one taker alone, or every sharer up to the first taker alone).
  static void handOn(Entry& entry);
  // With mu_ held: gives back `keys`, those of `shared` held shared, dropping entries no one holds.
  void giveBack(const std::vector<std::string>& keys, const std::vector<std::string>& shared);

  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> held_;  // a key has an entry exactly while it is held
};

// The longest a request waits for its keys: longer than a transaction that holds them may wait
// for its peer turn (60 s) and then for one stalled transfer before it is aborted (10 s to
// connect, 60 s below 1 KiB/s; a scheduler has 9 s), with room to commit.
inline constexpr std::chrono::seconds kRowTurnWait{150};

// The keys of rows, each in its name space. A serial's key ignores letter case (ASCII) and
// trailing spaces, as the database compares serials; so does a material's.
std::string serialKey(std::string_view serial);
std::string orderKey(std::int64_t id);
std::string repairKey(std::int64_t id);
std::string skuKey(std::string_view material);
std::string planKey(std::int64_t id);
// The one key of plan starts: each counts the plans of its class started before it, so two at
// once would take the same batch.
std::string planStartsKey();
// A network's key and a scheduler row's key by its ident; both ignore letter case (ASCII) and
// trailing spaces, as the database compares names and idents.
std::string networkKey(std::string_view name);
std::string schedulerRowKey(std::string_view ident);
// serialKey of each of `serials`.
std::vector<std::string> serialKeys(const std::vector<std::string>& serials);

// The calling thread's turns of `keys` (alone) and `shared` (shared) among the service's row
// turns, held from construction to destruction; nested ones (keys all held already) take nothing
// more. Raises {503, null, "记录繁忙，请稍后重试"} when the keys were not all taken within
// kRowTurnWait, and a traced error when the thread lacks some of them while it has a transaction
// open (the wait would hold its connection) or holds other keys (see KeyedTurns::take).
class RowTurns {
 public:
  explicit RowTurns(const std::vector<std::string>& keys, const std::vector<std::string>& shared = {});
  RowTurns(RowTurns&&) noexcept = default;
  RowTurns& operator=(RowTurns&&) = delete;

 private:
  KeyedTurns::Hold hold_;
};

// How many takers wait for the row turn of `key` now.
int rowTurnWaiters(const std::string& key);

// Raises, for the withRowTurns around the caller, when the calling thread does not hold every
// key of `keys`: a writer that learns in its transaction which rows it is about to lock asks
// this before it locks them (a transaction that calls the object store at the latest before
// that call), so that its work is rolled back and run again with those keys too.
void requireRowTurns(const std::vector<std::string>& keys);

// Runs `work` holding the row turns of `keys` (RowTurns, raising as it does). When `work` raises
// from requireRowTurns, the turns are given back, and `work` runs again from its start holding
// the missing keys as well; after a few such rounds (the rows it locks changing each time) the
// request is answered as when the wait ran out. Inside another withRowTurns, `work` runs in that
// one's turns and a missing key goes to it.
void withRowTurns(std::vector<std::string> keys, const std::function<void()>& work);

}  // namespace trov
