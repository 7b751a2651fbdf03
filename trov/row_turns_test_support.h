// Support of the tests of writers that take row turns: a request run while the test holds one of
// the turns it must take.
//
//   Reply r = trov_test::whileTurnHeld("an edit", trov::orderKey(7), [&] { return order("id=7&memo=x"); });
#pragma once

#include "trov/row_turns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trov_test {

// Runs `request` on a thread of its own while the calling thread holds the row turn of `key`,
// and gives what it answered. The request must wait for that turn, and answer only once it is
// given back; the case `name` fails otherwise.
template <typename Request>
auto whileTurnHeld(const std::string& name, const std::string& key, Request request) -> decltype(request()) {
  using namespace std::chrono_literals;
  std::optional<trov::RowTurns> held(std::in_place, std::vector<std::string>{key});
  auto answer = std::async(std::launch::async, request);
  for (int i = 0; i < 2000 && trov::rowTurnWaiters(key) == 0 && answer.wait_for(0ms) != std::future_status::ready; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(trov::rowTurnWaiters(key), 1) << name << ": did not wait for " << key;
  EXPECT_NE(answer.wait_for(0ms), std::future_status::ready) << name << ": answered while " << key << " was held";
  held.reset();
  return answer.get();
}

}  // namespace trov_test
