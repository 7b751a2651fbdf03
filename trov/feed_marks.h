// The marks of the configuration feed. A scheduler polls with the newest `updated` it holds and
// gets the rows of `client` (with their `net_auth` grants) and `net_assign` stamped after it.
// The database stamps `updated` when a statement runs, but the row becomes visible only at its
// commit: a poll in between could hand out a mark at or past that stamp, and no later poll
// would send the change. Writers and the feed's reads meet here so that this cannot happen:
//
// - every write of this process that stamps `updated` in those tables (by its own clause, its
//   column default or ON UPDATE) runs in a transaction and stamps with the database's clock;
//   right before its first statement that stamps, it opens its entry in the ledger with
//   `holdFeedWrite` on that transaction, and the transaction closes it as it ends, committed or
//   rolled back. A rerun of the transaction is a transaction of its own with an entry of its
//   own. A pool wait, a peer call or work after the commit is never inside an entry;
// - every read of the feed takes a `FeedRead` before its statement and gives it that
//   statement's NOW(3); it sends only rows stamped before the bound it gets back, and reads
//   again later for the rows it held back.
//
//   rowkit::RunTx(*trov::db, [&](rowkit::Tx& tx) {                  // a writer, reruns and all
//     checks(tx);  trov::holdFeedWrite(tx);  tx.Exec("UPDATE net_assign SET props=? ...", ...);
//   });
//   trov::FeedRead read;
//   rows = query("SELECT ...,t.now FROM (SELECT ROUND(UNIX_TIMESTAMP(NOW(3))*1000) now) t JOIN ...");
//   std::int64_t bound = read.bound(now);                            // send rows stamped < bound
//
// Neither side waits for the other: a write only records itself, and a read holds nothing while
// its statement runs. A write that a read did not see is stamped at or after that read's bound,
// so later than every mark the read handed out: either it was open when the read began or began
// during it (then it stamps no earlier than the newest read time known when it began), or it
// began after the read (then its statements start after the read's NOW(3)). The guarantee is
// for the writes of this process, the only one that serves (an operator's SQL, or `trov -init`
// run beside it, is outside); a deletion stamps nothing and needs none.
#pragma once

#include <cstdint>

namespace rowkit {
class Tx;
}

namespace trov {

// Opens the ledger entry of the write that the open transaction `tx` makes, and has `tx` close
// it as it ends, committed or rolled back. Call it right before the transaction's first
// statement that stamps `updated` of `client`, `net_auth` or `net_assign`, once per
// transaction: until it ends, the feed's reads send no change stamped at or after the time the
// entry opened. Never blocks; raises when `tx` has ended already.
void holdFeedWrite(rowkit::Tx& tx);

// One entry of the ledger, from its construction to its destruction: what `holdFeedWrite`
// ties to a transaction. Never blocks.
class FeedWrite {
 public:
  FeedWrite();
  ~FeedWrite();
  FeedWrite(const FeedWrite&) = delete;
  FeedWrite& operator=(const FeedWrite&) = delete;

 private:
  std::int64_t floor_;  // no stamp of this write is earlier (Unix milliseconds of the database)
};

// One read of the feed: construct it before the statement is sent, then call `bound` once with
// the statement's NOW(3) in Unix milliseconds, after its rows have arrived.
class FeedRead {
 public:
  FeedRead();
  // The bound of the marks this read may hand out: rows stamped before it may be sent; rows
  // stamped at or after it must wait for a later read. At most `now`, and lower while writes
  // were open during the read. Records `now` as the newest read time known.
  std::int64_t bound(std::int64_t now);

 private:
  std::int64_t openFloor_;     // the earliest floor of the writes open at the start
  std::int64_t newestRead_;    // the newest read time known at the start
  std::uint64_t writesBegun_;  // how many writes had begun by the start
};

}  // namespace trov
