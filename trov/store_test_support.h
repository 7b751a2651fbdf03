// Support of the tests that run a request while the service's pool `db` has one connection: a
// request whose transaction holds that connection and asks the pool for another can never go
// on there. InitDB's pool raises at such a request at once; a pool without that check would
// wait for ever, which the bound here turns into a failure.
//
//   Reply r = trov_test::onOneConnection("a repair close", [&] { return repair(form); });
#pragma once

#include "trov/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <type_traits>
#include <utility>

namespace trov_test {

// Runs `request` on a thread of its own while `db` opens at most one connection (the idle ones
// beyond it are closed first), and gives what it gave. When it has not ended within 20 s the
// test fails naming `name`, and the limit is lifted so that the request can end. The limits are
// InitDB's again afterwards.
template <class F>
std::invoke_result_t<F&> onOneConnection(const std::string& name, F request) {
  trov::db->SetMaxOpenConns(1);
  auto answered = std::async(std::launch::async, std::move(request));
  if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << name << ": no end within 20 s on one connection: it holds it and waits for a second";
  }
  trov::db->SetMaxOpenConns(trov::kMaxOpenConns);
  trov::db->SetMaxIdleConns(trov::kMaxIdleConns);
  return answered.get();
}

}  // namespace trov_test
