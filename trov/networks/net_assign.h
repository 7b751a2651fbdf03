// The writes of network assignments (`net_assign`) behind the network registry's POST. A
// type-B network is placed by the service: "B:" alone allocates the next number, a live
// network keeps its scheduler, a new one goes to its owner's type-B scheduler or else to the
// least loaded enabled one. A type-A network goes to the type-A scheduler the caller names,
// which is told first; its answer is what gets stored. Each network is written in one
// transaction, which share-locks its scheduler row, so that the scheduler cannot be deleted
// under it. Failures end the request: the replies named below are raised as HttpReply,
// everything else raises an error, and nothing is stored then.
//
//   auto [ident, name] = trov::updateNetAssignB("B:", login, props);   // "B:100001" on a table without type B
//   trov::updateNetAssignA(t, ident, record);                          // record: as the scheduler stored it
#pragma once

#include "kestlib/prop.h"
#include "rowkit/operator.h"
#include "trov/networks/scheduler_a.h"

#include <cstdint>
#include <string>
#include <utility>

namespace trov {

// The first number "B:" allocates, and the last one: a number past it is refused.
inline constexpr std::uint64_t kFirstNetB = 100001;
inline constexpr std::uint64_t kLastNetB = 4294967295;

// Creates or changes the type-B network `name` of `owner` (a login) with the properties
// `props`, whose `title` goes to the column `title`; gives the scheduler's ident and the final
// name. "B:" becomes "B:" and one more than the largest all-digit number of any row ("B:-5"
// and "B:12abc" count as 0), or "B:100001"; its row starts with `netid` that number, a name
// given in full with `netid` "0". Every type-B write of the process runs under one lock from
// the allocation to the commit. Raises {507, null, "B网网络编号已用尽"} past kLastNetB; the
// replies of chooseScheduler; {503, null, "无可用的B网调度服务"} when the scheduler's row is gone;
// {400, null, "新建网络必须提供title"} for a new network without a title;
// {409, null, "项目名已存在，请修改"} for a title another live network of `owner` has;
// {403, null, "网络不属于当前用户"} for a live network of another owner.
std::pair<std::string, std::string> updateNetAssignB(const std::string& name, std::uint64_t owner, kestlib::Prop props);

// Creates or changes the type-A network `record` on the enabled type-A scheduler `ident`:
// logs in there with the caller's access token `accessToken`, posts the network, and stores
// the network the scheduler answered, both calls within schedulerA::kDeadline while the
// transaction is open. The transaction opens with a peer turn (trov/peer_turn.h), and the
// deadline runs from when the turn was taken. A new row gets a random `netid`. Keys that
// `record` gives with an empty value are removed from the stored properties even when the
// answer leaves them out. Before the peer turn, the write takes the row turn of the name alone
// and that of the scheduler's row shared (trov/row_turns.h), so that writes of one name run one
// at a time and a writer of the scheduler's row waits for every write to it. Raises, before any
// call:
// {503, null, "记录繁忙，请稍后重试"} when those turns were not taken within kRowTurnWait;
// {503, null, "调度服务繁忙，请稍后重试"} when no peer turn came free within kPeerTurnWait;
// {404, null, "通信标识'<ident>'不存在或已被禁用"}; {400, null, "调度服务'<ident>'不能为'<letter>'类
// 网络提供服务"} for a scheduler of the other type; {409, null, "网络'<name>'已被'<other>'注册"}
// for a name live on another scheduler; then the scheduler client's errors (code 500 with the
// scheduler's mesg). `record` then holds the scheduler's answer.
void updateNetAssignA(const std::string& accessToken, const std::string& ident, network& record);

// The type-B scheduler for a new network of `owner`, read on `op` (the write's transaction):
// the scheduler of one of the owner's live networks (enabled or not), else the enabled type-B
// scheduler with the fewest `net_assign` rows (the first the database returns among equals).
// Raises {503, null, "无可用的B网调度服务"} when there is none.
std::string chooseScheduler(rowkit::Operator& op, std::uint64_t owner);

}  // namespace trov
