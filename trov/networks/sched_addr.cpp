/*
 * Finds the scheduler for a network or its owner, logs in there with the caller's token and sends
 * further calls with the token issued in return. The login result must be obtained first, as both
 * sending functions take address and token from it. They differ in the end: one hands the decoded
 * envelope back, the other ends the request with it.
 */
#include "trov/networks/sched_addr.h"

#include "trov/store.h"

#include "kestlib/caller.h"
#include "kestlib/reply.h"
#include "kestlib/scheduler_relay.h"
#include "platform/stack/stack.h"
#include "rowkit/rowkit.h"

#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace trov {

std::string SchedulerLogin::baseURL() const { return kestlib::schedulerUrl(addr, {}); }

SchedulerLogin getSchedulerAddr(std::string_view token, std::string_view network) {
  rowkit::Records rows;
  // With a name given, the token is first used at the scheduler's login. Only the lookup by owner
  // decodes it here, so only that path can raise the token check's 401.
  if (!network.empty()) {
    rows = rowkit::FetchRows(db->Query(
        "SELECT s.ident,s.host,s.http_port FROM scheduler s JOIN net_assign n ON n.ident=s.ident "
        "WHERE n.name=? AND n.valid=1 LIMIT 1",
        std::string(network)));
  } else {
    std::uint64_t login = kestlib::checkToken(token).login();
    rows = rowkit::FetchRows(db->Query(
        "SELECT s.ident,s.host,s.http_port FROM scheduler s JOIN net_assign n ON n.ident=s.ident "
        "WHERE n.owner=? AND n.valid=1 LIMIT 1",
        login));
  }
  // This raises, so a row is certain to exist for front() below.
  if (rows.empty()) kestlib::Emit(404, nullptr, fmt::format("无法定位网络'{}'的调度服务", network));

  SchedulerLogin at{kestlib::schedulerAddr(rows.front()), {}};
  auto answer = kestlib::callScheduler(at.addr, {.path = {"api", "login"},
                                                 .query = {{"t", std::string(token)}},
                                                 .timeout = kestlib::kSchedulerTimeout});
  kestlib::requireStatus200(answer);
  kestlib::HttpReply envelope = kestlib::decodeEnvelope(answer.body);
  if (envelope.Code != 200) kestlib::raiseMesg(envelope);
  // Data that is null, a text or an array gives a null pointer here and ends in the same error as
  // an object without a token.
  const auto* data = envelope.Data.if_object();
  const auto* issued = data != nullptr ? data->if_contains("token") : nullptr;
  if (issued == nullptr || !issued->is_string()) {
    throw platform::stack::TracedError("scheduler '" + at.addr.ident + "': login reply without a token");
  }
  at.token = std::string(issued->get_string());
  return at;
}

kestlib::HttpReply askScheduler(const SchedulerLogin& at, kestlib::SchedulerCall call) {
  call.query.insert(call.query.begin(), {"t", at.token});
  auto answer = kestlib::callScheduler(at.addr, call);
  kestlib::requireStatus200(answer);
  return kestlib::decodeEnvelope(answer.body);
}

void relayFromScheduler(const SchedulerLogin& at, kestlib::SchedulerCall call) {
  call.query.insert(call.query.begin(), {"t", at.token});
  kestlib::relayCall(at.addr, call);
}

}  // namespace trov
