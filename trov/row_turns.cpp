/*
 * Grants string keys under one mutex per KeyedTurns, while a thread-local list records what the
 * calling thread already holds, so nested requests are answered without that mutex. A take walks
 * its keys in map order and either claims each or queues a waiter; a release passes the key
 * straight to the front of the queue. The service-wide functions share one such object and turn a
 * failed wait into a 503 reply. Work that finds a key missing throws, which unwinds its turns and
 * lets the outermost withRowTurns start again with a longer key list.
 */
#include "trov/row_turns.h"

#include "kestlib/reply.h"
#include "platform/stack/stack.h"
#include "rowkit/trans.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

namespace trov {
namespace {

using platform::stack::TracedError;

// The keys that the calling thread holds, per turns (outermost holds only), all of them and
// those held shared, each sorted.
struct HeldKeys {
  const KeyedTurns* turns;
  std::vector<std::string> keys;
  std::vector<std::string> shared;
};
// Needs no mutex, since a thread reads and changes only its own list. Nested and empty holds add
// nothing here.
thread_local std::vector<HeldKeys> heldKeys;

const HeldKeys* heldBy(const KeyedTurns* turns) {
  for (const auto& held : heldKeys) {
    if (held.turns == turns) return &held;
  }
  return nullptr;
}

bool among(const std::vector<std::string>& sorted, const std::string& key) {
  return std::binary_search(sorted.begin(), sorted.end(), key);
}

KeyedTurns& serviceTurns() {
  static KeyedTurns turns(kRowTurnWait);
  return turns;
}

// The keys of `keys` that the calling thread does not hold.
std::vector<std::string> missingHere(const std::vector<std::string>& keys) {
  std::vector<std::string> missing;
  for (const auto& key : keys) {
    if (!serviceTurns().heldHere(key)) missing.push_back(key);
  }
  return missing;
}

// Raised by requireRowTurns for the withRowTurns around it; a traced error when none is.
class MissingRowTurns : public TracedError {
 public:
  // The base class is built first, so the message is formatted from the parameter before the
  // member initializer moves it away.
  explicit MissingRowTurns(std::vector<std::string> keys)
      : TracedError(fmt::format("row turns not held: {}", fmt::join(keys, ", "))), keys(std::move(keys)) {}
  std::vector<std::string> keys;
};

// How often withRowTurns runs its work: the first time and the reruns with keys it learnt.
constexpr int kRounds = 4;

constexpr const char* kBusy = "记录繁忙，请稍后重试";

// `prefix` followed by `text` with ASCII letters in lower case and trailing spaces dropped.
std::string foldedKey(std::string_view prefix, std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::string key(prefix);
  // Only the bytes A to Z change, so UTF-8 text passes through intact: "RST-1  " under "serial:"
  // becomes "serial:rst-1".
  for (char c : text) key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return key;
}

}  // namespace

KeyedTurns::KeyedTurns(std::chrono::milliseconds wait) : wait_(wait) {}

KeyedTurns::Hold::Hold(Hold&& other) noexcept
    : turns_(other.turns_), keys_(std::move(other.keys_)), shared_(std::move(other.shared_)) {
  // Leaves the source with nothing to release, so its destructor returns early and the keys are
  // given back once, by the new hold.
  other.turns_ = nullptr;
  other.keys_.clear();
  other.shared_.clear();
}

KeyedTurns::Hold::~Hold() {
  if (!turns_ || keys_.empty()) return;
  std::erase_if(heldKeys, [&](const HeldKeys& held) { return held.turns == turns_; });
  std::lock_guard lock(turns_->mu_);
  turns_->giveBack(keys_, shared_);
}

std::optional<KeyedTurns::Hold> KeyedTurns::take(const std::vector<std::string>& keys,
                                                 const std::vector<std::string>& shared) {
  // Each key once, with whether it is wanted shared: alone wins.
  std::map<std::string, bool> wanted;
  for (const auto& key : shared) wanted[key] = true;
  // Runs after the shared loop so that false overwrites true for a key named in both lists.
  for (const auto& key : keys) wanted[key] = false;
  if (const HeldKeys* mine = heldBy(this)) {
    for (const auto& [key, sharing] : wanted) {
      if (!among(mine->keys, key) || (!sharing && among(mine->shared, key))) {
        throw TracedError(fmt::format("key '{}' asked for while holding other keys", key));
      }
    }
    return Hold(this, {}, {});
  }
  if (wanted.empty()) return Hold(this, {}, {});
  // One deadline covers the whole walk: time spent waiting for the first key shortens what remains
  // for the later ones.
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  std::vector<std::string> taken, takenShared;
  std::unique_lock lock(mu_);
  for (const auto& [key, sharing] : wanted) {
    auto [entry, fresh] = held_.try_emplace(key);
    Entry& e = entry->second;
    // A sharer joins only when the queue is empty; otherwise a steady stream of sharers could keep
    // a queued lone taker waiting until its deadline.
    if (fresh || (sharing && !e.alone && e.queue.empty())) {
      if (sharing) {
        ++e.sharers;
      } else {
        e.alone = true;
      }
    } else {
      // Held by another taker, or others wait for it: wait behind those that came before,
      // until it is handed over.
      Waiter me(sharing);
      // The queue points at a local of this stack frame, so the pointer must be gone before the
      // frame ends: handOn pops it on a grant, and the timeout branch erases it.
      e.queue.push_back(&me);
      if (!me.granted.wait_until(lock, deadline, [&] { return me.turn; })) {
        std::erase(e.queue, &me);
        // The key still has a holder here, or this waiter would have been granted it, so the entry
        // stays. With one sharer holding and a lone taker then a sharer queued, the lone taker's
        // timeout raises sharers from 1 to 2.
        handOn(e);  // sharers behind this taker may go now
        giveBack(taken, takenShared);
        return std::nullopt;
      }
    }
    taken.push_back(key);
    if (sharing) takenShared.push_back(key);
  }
  lock.unlock();
  heldKeys.push_back({this, taken, takenShared});  // sorted, as `wanted` is
  return Hold(this, std::move(taken), std::move(takenShared));
}

void KeyedTurns::handOn(Entry& entry) {
  while (!entry.queue.empty()) {
    // Handed to the first waiters directly, so that a taker arriving now cannot pass them.
    Waiter* next = entry.queue.front();
    // Stops at the first waiter that cannot go yet. After a lone holder leaves a queue of sharer,
    // sharer, lone taker, the loop grants both sharers and stops with sharers at 2.
    if (entry.alone || (!next->shared && entry.sharers > 0)) return;
    if (next->shared) {
      ++entry.sharers;
    } else {
      entry.alone = true;
    }
    entry.queue.pop_front();
    // The new holder is already counted above, so the woken thread only sees its flag and must not
    // count itself again.
    next->turn = true;
    next->granted.notify_one();
  }
}

void KeyedTurns::giveBack(const std::vector<std::string>& keys, const std::vector<std::string>& shared) {
  for (const auto& key : keys) {
    auto entry = held_.find(key);
    Entry& e = entry->second;
    if (among(shared, key)) {
      --e.sharers;
    } else {
      e.alone = false;
    }
    handOn(e);
    // Tested after handOn, because a waiter may just have become the holder; erasing earlier would
    // destroy an entry still in use.
    if (!e.alone && e.sharers == 0 && e.queue.empty()) held_.erase(entry);
  }
}

bool KeyedTurns::heldHere(const std::string& key) const {
  const HeldKeys* mine = heldBy(this);
  return mine && among(mine->keys, key);
}

bool KeyedTurns::holdingHere() const { return heldBy(this) != nullptr; }

int KeyedTurns::waiting(const std::string& key) const {
  std::lock_guard lock(mu_);
  // Uses find rather than indexing, so that asking about a free key does not create an entry for
  // it.
  auto entry = held_.find(key);
  return entry == held_.end() ? 0 : static_cast<int>(entry->second.queue.size());
}

std::size_t KeyedTurns::entries() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

std::string serialKey(std::string_view serial) { return foldedKey("serial:", serial); }
std::string orderKey(std::int64_t id) { return fmt::format("order:{}", id); }
std::string repairKey(std::int64_t id) { return fmt::format("repair:{}", id); }
std::string skuKey(std::string_view material) { return foldedKey("sku:", material); }
std::string planKey(std::int64_t id) { return fmt::format("plan:{}", id); }
std::string planStartsKey() { return "plan-starts"; }
std::string networkKey(std::string_view name) { return foldedKey("network:", name); }
std::string schedulerRowKey(std::string_view ident) { return foldedKey("scheduler:", ident); }

std::vector<std::string> serialKeys(const std::vector<std::string>& serials) {
  std::vector<std::string> keys;
  keys.reserve(serials.size());
  for (const auto& serial : serials) keys.push_back(serialKey(serial));
  return keys;
}

namespace {

KeyedTurns::Hold takeOrRefuse(const std::vector<std::string>& keys, const std::vector<std::string>& shared) {
  // Checked before take, which could block. With a transaction open, only a request whose keys are
  // already held here gets through.
  if (rowkit::openTransactions() > 0 && (!missingHere(keys).empty() || !missingHere(shared).empty())) {
    throw TracedError("row turns asked for inside a transaction");
  }
  std::optional<KeyedTurns::Hold> hold = serviceTurns().take(keys, shared);
  // Emit leaves by throwing the reply, so the dereference below is reached only with a value.
  if (!hold) kestlib::Emit(503, nullptr, kBusy);
  return std::move(*hold);
}

}  // namespace

RowTurns::RowTurns(const std::vector<std::string>& keys, const std::vector<std::string>& shared)
    : hold_(takeOrRefuse(keys, shared)) {}

int rowTurnWaiters(const std::string& key) { return serviceTurns().waiting(key); }

void requireRowTurns(const std::vector<std::string>& keys) {
  std::vector<std::string> missing = missingHere(keys);
  if (!missing.empty()) throw MissingRowTurns(std::move(missing));
}

void withRowTurns(std::vector<std::string> keys, const std::function<void()>& work) {
  if (serviceTurns().holdingHere()) {
    // A missing key throws past this call to the outermost withRowTurns, the only one that
    // retries.
    requireRowTurns(keys);
    work();
    return;
  }
  for (int round = 1;; ++round) {
    try {
      // Scoped inside the try so that unwinding releases these keys before the handler runs. The
      // next round then takes the longer list from scratch, in sorted order, instead of asking for
      // more while holding some.
      RowTurns turns(keys);
      work();
      return;
    } catch (const MissingRowTurns& missing) {
      // With kRounds at 4, a key still missing in the fourth run ends in the busy reply, so work
      // runs at most four times.
      if (round == kRounds) kestlib::Emit(503, nullptr, kBusy);
      keys.insert(keys.end(), missing.keys.begin(), missing.keys.end());
    }
  }
}

}  // namespace trov
