#include "trov/row_turns.h"

#include "kestlib/reply.h"
#include "platform/stack/stack.h"
#include "rowkit/trans.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

namespace trov {
namespace {

using platform::stack::TracedError;

// The keys that the calling thread holds, per turns (outermost holds only).
thread_local std::vector<std::pair<const KeyedTurns*, std::vector<std::string>>> heldKeys;

const std::vector<std::string>* heldBy(const KeyedTurns* turns) {
  for (const auto& [owner, keys] : heldKeys) {
    if (owner == turns) return &keys;
  }
  return nullptr;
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
  for (char c : text) key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return key;
}

}  // namespace

KeyedTurns::KeyedTurns(std::chrono::milliseconds wait) : wait_(wait) {}

KeyedTurns::Hold::Hold(Hold&& other) noexcept : turns_(other.turns_), keys_(std::move(other.keys_)) {
  other.turns_ = nullptr;
  other.keys_.clear();
}

KeyedTurns::Hold::~Hold() {
  if (!turns_ || keys_.empty()) return;
  std::erase_if(heldKeys, [&](const auto& held) { return held.first == turns_; });
  std::lock_guard lock(turns_->mu_);
  turns_->giveBack(keys_);
}

std::optional<KeyedTurns::Hold> KeyedTurns::take(const std::vector<std::string>& keys) {
  const std::set<std::string> wanted(keys.begin(), keys.end());
  if (const std::vector<std::string>* mine = heldBy(this)) {
    for (const auto& key : wanted) {
      if (!std::binary_search(mine->begin(), mine->end(), key)) {
        throw TracedError(fmt::format("key '{}' asked for while holding other keys", key));
      }
    }
    return Hold(this, {});
  }
  if (wanted.empty()) return Hold(this, {});
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  std::vector<std::string> taken;
  std::unique_lock lock(mu_);
  for (const auto& key : wanted) {
    auto [entry, fresh] = held_.try_emplace(key);
    if (!fresh) {
      // Held by another taker: wait behind those that came before, until it is handed over.
      Waiter me;
      entry->second.queue.push_back(&me);
      if (!me.granted.wait_until(lock, deadline, [&] { return me.turn; })) {
        std::erase(entry->second.queue, &me);
        giveBack(taken);
        return std::nullopt;
      }
    }
    taken.push_back(key);
  }
  lock.unlock();
  heldKeys.emplace_back(this, taken);  // sorted, as `wanted` is
  return Hold(this, std::move(taken));
}

void KeyedTurns::giveBack(const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    auto entry = held_.find(key);
    if (entry->second.queue.empty()) {
      held_.erase(entry);
      continue;
    }
    // Handed to the first waiter directly, so that a taker arriving now cannot pass it.
    Waiter* next = entry->second.queue.front();
    entry->second.queue.pop_front();
    next->turn = true;
    next->granted.notify_one();
  }
}

bool KeyedTurns::heldHere(const std::string& key) const {
  const std::vector<std::string>* mine = heldBy(this);
  return mine && std::binary_search(mine->begin(), mine->end(), key);
}

bool KeyedTurns::holdingHere() const { return heldBy(this) != nullptr; }

int KeyedTurns::waiting(const std::string& key) const {
  std::lock_guard lock(mu_);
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

std::vector<std::string> serialKeys(const std::vector<std::string>& serials) {
  std::vector<std::string> keys;
  keys.reserve(serials.size());
  for (const auto& serial : serials) keys.push_back(serialKey(serial));
  return keys;
}

namespace {

KeyedTurns::Hold takeOrRefuse(const std::vector<std::string>& keys) {
  if (rowkit::openTransactions() > 0 && !missingHere(keys).empty()) {
    throw TracedError("row turns asked for inside a transaction");
  }
  std::optional<KeyedTurns::Hold> hold = serviceTurns().take(keys);
  if (!hold) kestlib::Emit(503, nullptr, kBusy);
  return std::move(*hold);
}

}  // namespace

RowTurns::RowTurns(const std::vector<std::string>& keys) : hold_(takeOrRefuse(keys)) {}

int rowTurnWaiters(const std::string& key) { return serviceTurns().waiting(key); }

void requireRowTurns(const std::vector<std::string>& keys) {
  std::vector<std::string> missing = missingHere(keys);
  if (!missing.empty()) throw MissingRowTurns(std::move(missing));
}

void withRowTurns(std::vector<std::string> keys, const std::function<void()>& work) {
  if (serviceTurns().holdingHere()) {
    requireRowTurns(keys);
    work();
    return;
  }
  for (int round = 1;; ++round) {
    try {
      RowTurns turns(keys);
      work();
      return;
    } catch (const MissingRowTurns& missing) {
      if (round == kRounds) kestlib::Emit(503, nullptr, kBusy);
      keys.insert(keys.end(), missing.keys.begin(), missing.keys.end());
    }
  }
}

}  // namespace trov
