#include "trov/networks/net_assign.h"

#include "kestlib/rand.h"
#include "kestlib/reply.h"
#include "platform/stack/stack.h"
#include "rowkit/rowkit.h"
#include "trov/networks/sched_tokens.h"
#include "trov/feed_marks.h"
#include "trov/peer_turn.h"
#include "trov/row_turns.h"
#include "trov/store.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

namespace trov {
namespace {

// Type-B writes: from the allocation to the commit, so that one number never goes out twice
// and no two titles race past their check.
std::mutex netBLock;

// The first properties of a new row.
std::string firstProps(std::uint64_t netid) { return fmt::format(R"({{"netid":"{}"}})", netid); }

// The largest number after "B:" among every row, deleted ones and every scheduler's included;
// a suffix that is not all digits ("-5", "12abc") counts as 0, and one too large for 64 bits
// as the largest. Nothing when no row begins with "B:".
std::optional<std::uint64_t> largestNetB(rowkit::Operator& tx) {
  std::int64_t rows = 0;
  std::optional<std::string> top;
  rowkit::Scan(tx.QueryRow("SELECT COUNT(*),MAX(IF(SUBSTRING(name,3) REGEXP '^[0-9]+$',CAST(SUBSTRING(name,3) AS UNSIGNED),0)) "
                           "FROM net_assign WHERE name LIKE 'B:%'"),
               rows, top);
  if (rows == 0) return std::nullopt;
  std::uint64_t n = 0;
  if (top) {
    auto [end, ec] = std::from_chars(top->data(), top->data() + top->size(), n);
    if (ec == std::errc::result_out_of_range) n = UINT64_MAX;
  }
  return n;
}

// The scheduler of the first live row of `name`; empty when none.
std::string liveScheduler(rowkit::Operator& tx, const std::string& name) {
  std::string ident;
  rowkit::Scan(tx.QueryRow("SELECT ident FROM net_assign WHERE name=? AND valid<>0 LIMIT 1", name), ident);
  return ident;
}

void checkDupTitle(rowkit::Operator& tx, std::uint64_t owner, const std::string& title, const std::string& name) {
  std::string storedTitle;
  std::int64_t storedOwner = 0;
  bool exists = rowkit::Scan(tx.QueryRow("SELECT title,IFNULL(owner,0) FROM net_assign WHERE name=? AND valid<>0 LIMIT 1", name),
                             storedTitle, storedOwner);
  if (!exists) {
    if (title.empty()) kestlib::Emit(400, nullptr, "新建网络必须提供title");
    std::int64_t same = 0;
    rowkit::Scan(tx.QueryRow("SELECT COUNT(*) FROM net_assign WHERE owner=? AND valid<>0 AND title=?", owner, title), same);
    if (same > 0) kestlib::Emit(409, nullptr, "项目名已存在，请修改");
    return;
  }
  if (static_cast<std::uint64_t>(storedOwner) != owner) kestlib::Emit(403, nullptr, "网络不属于当前用户");
  if (title.empty()) return;
  std::string other;
  if (rowkit::Scan(tx.QueryRow("SELECT name FROM net_assign WHERE owner=? AND valid<>0 AND title=? LIMIT 1", owner, title),
                   other) &&
      other != name) {
    kestlib::Emit(409, nullptr, "项目名已存在，请修改");
  }
}

// Merges `changes` into the stored properties of the live row; writes only when that changes
// something, so that a change whose values are all empty removes those keys.
void updateProps(rowkit::Operator& tx, const std::string& ident, const std::string& name, const kestlib::Prop& changes) {
  if (changes.empty()) return;
  std::string stored;
  rowkit::Scan(tx.QueryRow("SELECT props FROM net_assign WHERE ident=? AND name=? AND valid=1", ident, name), stored);
  kestlib::Prop props;
  if (!kestlib::trimWhiteSpace(stored).empty()) props.Decode(stored);
  if (!props.Merge(changes)) return;
  tx.Exec("UPDATE net_assign SET props=? WHERE ident=? AND name=? AND valid=1", props.Encode(), ident, name);
}

// The one insert-or-update of a row: a new row starts with `netid` and `owner`; an existing one
// (a deleted one under the same scheduler too) is live again and keeps both. `updated` takes
// milliseconds, so that a poller's mark never passes a later change.
void updateNetAssign(rowkit::Operator& tx, std::uint64_t owner, std::uint64_t netid, const std::string& ident,
                     const std::string& name, kestlib::Prop props) {
  std::string title;
  if (auto found = props.find("title"); found != props.end()) {
    title = found->second;
    props.erase(found);
  }
  if (title.empty()) {
    tx.Exec("INSERT INTO net_assign (ident,owner,name,props) VALUES (?,?,?,?) "
            "ON DUPLICATE KEY UPDATE valid=1,updated=NOW(3)",
            ident, owner, name, firstProps(netid));
  } else {
    tx.Exec("INSERT INTO net_assign (ident,owner,name,props,title) VALUES (?,?,?,?,?) "
            "ON DUPLICATE KEY UPDATE valid=1,updated=NOW(3),title=?",
            ident, owner, name, firstProps(netid), title, title);
  }
  updateProps(tx, ident, name, props);
}

// Share-locks the scheduler's row until the commit; false when it is gone.
bool lockScheduler(rowkit::Operator& tx, const std::string& ident) {
  std::string found;
  return rowkit::Scan(tx.QueryRow("SELECT ident FROM scheduler WHERE ident=? LOCK IN SHARE MODE", ident), found);
}

std::uint32_t randomNetid() {
  std::string bytes = kestlib::uuid(4);
  std::uint32_t netid = 0;
  std::memcpy(&netid, bytes.data(), sizeof netid);
  return netid;
}

}  // namespace

std::string chooseScheduler(rowkit::Operator& op, std::uint64_t owner) {
  std::string ident;
  if (rowkit::Scan(op.QueryRow("SELECT a.ident FROM net_assign a JOIN scheduler s ON s.ident=a.ident "
                               "WHERE a.valid=1 AND a.owner=? AND s.type='B' LIMIT 1",
                               owner),
                   ident)) {
    return ident;
  }
  rowkit::Records groups = rowkit::FetchRows(
      op.Query("SELECT s.ident ident,COUNT(a.name) cnt FROM scheduler s LEFT JOIN net_assign a ON a.ident=s.ident "
               "WHERE s.type='B' AND s.status=0 GROUP BY s.ident"));
  std::optional<std::int64_t> fewest;
  for (const auto& group : groups) {
    std::int64_t count = group.Int("cnt");
    if (!fewest || count < *fewest) {
      fewest = count;
      ident = group.Str("ident");
    }
  }
  if (!fewest) kestlib::Emit(503, nullptr, "无可用的B网调度服务");
  return ident;
}

std::pair<std::string, std::string> updateNetAssignB(const std::string& name, std::uint64_t owner, kestlib::Prop props) {
  std::lock_guard serial(netBLock);
  std::pair<std::string, std::string> placed;
  std::string title = props.contains("title") ? props.at("title") : std::string();
  rowkit::RunTx(*db, [&](rowkit::Tx& tx) {
    std::string finalName = name;
    std::uint64_t netid = 0;
    if (name == "B:") {
      auto largest = largestNetB(tx);
      if (largest && *largest >= kLastNetB) kestlib::Emit(507, nullptr, "B网网络编号已用尽");
      netid = largest ? *largest + 1 : kFirstNetB;
      finalName = "B:" + std::to_string(netid);
    }
    std::string ident = liveScheduler(tx, finalName);
    if (ident.empty()) ident = chooseScheduler(tx, owner);
    if (!lockScheduler(tx, ident)) kestlib::Emit(503, nullptr, "无可用的B网调度服务");
    checkDupTitle(tx, owner, title, finalName);
    holdFeedWrite(tx);
    updateNetAssign(tx, owner, netid, ident, finalName, props);
    placed = {std::move(ident), std::move(finalName)};
  });
  return placed;
}

void updateNetAssignA(const std::string& accessToken, const std::string& ident, network& record) {
  // The name's turn alone, so that one name never lands on two schedulers, and the turn of the
  // scheduler's row shared with the other writes to it: the row's own writers wait for them
  // holding no connection, not on its share lock while they wait on the scheduler.
  RowTurns turns({networkKey(record.Name)}, {schedulerRowKey(ident)});
  std::uint32_t netid = randomNetid();
  // The transaction waits on the scheduler: a peer turn first, and the client's deadline runs
  // from when the turn was taken.
  auto [turn, tx, finish] = BeginWithPeer(Peer::Scheduler);
  rowkit::Records rows = rowkit::FetchRows(
      tx.Query("SELECT ident,type,host,http_port FROM scheduler WHERE ident=? AND status=0 LOCK IN SHARE MODE", ident));
  if (rows.empty()) kestlib::Emit(404, nullptr, fmt::format("通信标识'{}'不存在或已被禁用", ident));
  const rowkit::Record& row = rows.front();
  const std::string registered = row.Str("ident");  // the registry's spelling
  if (!record.Name.starts_with(row.Str("type") + ":")) {
    kestlib::Emit(400, nullptr, fmt::format("调度服务'{}'不能为'{}'类网络提供服务", ident, record.Name.substr(0, 1)));
  }
  std::string other = liveScheduler(tx, record.Name);
  if (!other.empty() && schedulerKey(other) != schedulerKey(registered)) {
    kestlib::Emit(409, nullptr, fmt::format("网络'{}'已被'{}'注册", record.Name, other));
  }

  // Removals the caller asked for: the scheduler never sees an empty value, so its answer
  // cannot name them.
  std::vector<std::string> removed;
  for (const auto& [key, value] : record.Props) {
    if (key != "title" && kestlib::trimWhiteSpace(value).empty()) removed.push_back(key);
  }
  schedulerA client(kestlib::schedulerAddr(row));
  client.Login(accessToken);
  client.SetNetwork(record);
  kestlib::Prop stored = record.Props;
  for (const auto& key : removed) stored[key] = "";
  holdFeedWrite(tx);
  updateNetAssign(tx, 0, netid, registered, record.Name, stored);
  finish();
}

}  // namespace trov
