#include "trov/feed_marks.h"

#include "rowkit/trans.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

namespace trov {
namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();

// What the writes and reads of the process know of each other. Each holds the lock for a few
// instructions only, never across a statement.
struct Ledger {
  std::mutex mutex;
  std::multiset<std::int64_t> openFloors;  // one entry per write under way
  std::int64_t newestRead = kNever;        // the newest NOW(3) of a read that has ended
  std::uint64_t writesBegun = 0;
};

Ledger& ledger() {
  // Never destroyed: writes may still end while the process exits.
  static Ledger* known = new Ledger();
  return *known;
}

}  // namespace

FeedWrite::FeedWrite() {
  Ledger& known = ledger();
  std::lock_guard lock(known.mutex);
  // Every statement this write sends starts after a read that has ended read its NOW(3), so
  // the newest such time is a floor of its stamps.
  floor_ = known.newestRead;
  known.openFloors.insert(floor_);
  ++known.writesBegun;
}

FeedWrite::~FeedWrite() {
  Ledger& known = ledger();
  std::lock_guard lock(known.mutex);
  known.openFloors.erase(known.openFloors.find(floor_));
}

void holdFeedWrite(rowkit::Tx& tx) {
  // Refused by an ended transaction, the entry goes with the refused hook.
  tx.atEnd([entry = std::make_shared<FeedWrite>()]() mutable { entry.reset(); });
}

FeedRead::FeedRead() {
  Ledger& known = ledger();
  std::lock_guard lock(known.mutex);
  openFloor_ = known.openFloors.empty() ? kNone : *known.openFloors.begin();
  newestRead_ = known.newestRead;
  writesBegun_ = known.writesBegun;
}

std::int64_t FeedRead::bound(std::int64_t now) {
  Ledger& known = ledger();
  bool begunSince = false;
  {
    std::lock_guard lock(known.mutex);
    begunSince = known.writesBegun != writesBegun_;
    known.newestRead = std::max(known.newestRead, now);
  }
  // A write open at the start may be stamped as early as its floor; one that began during the
  // read (and may have ended already) no earlier than the newest read time known at the start.
  std::int64_t bound = std::min(now, openFloor_);
  if (begunSince) bound = std::min(bound, newestRead_);
  return bound;
}

}  // namespace trov
