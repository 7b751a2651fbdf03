/*
 * The two public calls each go through one exchange step, which gives the request whatever is left
 * of a shared deadline and decodes the body into an envelope. Login has to run before SetNetwork,
 * because it fills the token that the network form carries. Failures travel as exceptions, and the
 * caller's record is not written until the answer has passed its checks.
 */
#include "trov/networks/scheduler_a.h"

#include "platform/stack/stack.h"

#include <boost/json/object.hpp>

namespace trov {

namespace {

using platform::stack::TracedError;

[[noreturn]] void badAnswer(const kestlib::SchedulerAddr& at, const std::string& what) {
  throw TracedError("scheduler '" + at.ident + "': " + what, 1);
}

}  // namespace

schedulerA::schedulerA(kestlib::SchedulerAddr at, std::chrono::steady_clock::time_point deadline)
    : at_(std::move(at)), deadline_(deadline) {}

std::chrono::milliseconds schedulerA::remaining() const {
  // Rounding up keeps a positive remainder from turning into zero: 0.4 ms left becomes a 1 ms
  // timeout, while a deadline reached or passed raises.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) badAnswer(at_, "deadline passed");
  return left;
}

kestlib::HttpReply schedulerA::exchange(const kestlib::SchedulerCall& call) const {
  kestlib::SchedulerCall bounded = call;
  // Computed per call, so a login that took 4 of 9 seconds leaves the network post about 5.
  bounded.timeout = remaining();
  auto response = kestlib::callScheduler(at_, bounded);
  try {
    return kestlib::decodeEnvelope(response.body);
  } catch (const TracedError& e) {
    // The envelope counts whatever the status; without one, the status says what went wrong.
    if (response.status != 200) throw TracedError(response.statusLine() + ": " + e.what());
    throw;
  }
}

void schedulerA::Login(std::string_view accessToken) {
  kestlib::HttpReply reply = exchange({.path = {"api", "login"}, .query = {{"t", std::string(accessToken)}}});
  if (reply.Code != 200) kestlib::raiseMesg(reply);
  const auto* data = reply.Data.if_object();
  const auto* token = data != nullptr ? data->if_contains("token") : nullptr;
  if (token == nullptr || !token->is_string()) badAnswer(at_, "login reply without a token");
  token_ = std::string(token->get_string());
}

void schedulerA::SetNetwork(network& record) {
  platform::httpc::QueryParams form = {
      {"name", record.Name},
      {"props", record.Props.Serialize(kestlib::PropComma)},
      {"t", token_},
      {"title", record.Title},
      {"valid", std::to_string(record.Valid)},
  };
  kestlib::HttpReply reply = exchange({.method = "POST", .path = {"api", "network"}, .form = std::move(form)});
  if (reply.Code != 200) kestlib::raiseMesg(reply);

  const auto* data = reply.Data.if_object();
  if (data == nullptr) badAnswer(at_, "network reply without a network");
  // An absent or null key reads as an empty text, and a value of another type raises. A missing
  // name therefore fails the comparison with the posted name further down, unless that was empty
  // too.
  auto text = [&](const char* key) -> std::string {
    const auto* value = data->if_contains(key);
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_string()) badAnswer(at_, std::string("network reply: '") + key + "' is not a text");
    return std::string(value->get_string());
  };
  // Filled apart from `record`, so that a wrong type or a failing props conversion halfway leaves
  // the caller's network untouched.
  network answered;
  answered.Name = text("name");
  answered.Title = text("title");
  if (const auto* valid = data->if_contains("valid"); valid != nullptr && !valid->is_null()) {
    if (!valid->is_int64()) badAnswer(at_, "network reply: 'valid' is not an integer");
    answered.Valid = valid->get_int64();
  }
  if (const auto* props = data->if_contains("props"); props != nullptr) {
    answered.Props.UnmarshalValue(*props);
  }
  // The row is stored under the answered name: an answer for another network would overwrite
  // that one's record.
  if (answered.Name != record.Name) {
    badAnswer(at_, "answered network '" + answered.Name + "' for '" + record.Name + "'");
  }
  // Set after the props are read, so the answered title wins over a `title` among them.
  answered.Props["title"] = answered.Title;
  record = std::move(answered);
}

}  // namespace trov
