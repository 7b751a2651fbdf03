// Support of the tests that fill the peer turns: turns held by threads of the test until it lets
// them go, so that a test can watch what waits for a turn and what goes on meanwhile.
//
//   trov_test::HeldPeerTurns held(trov::kPeerTurns);   // every turn taken
//   trov_test::untilPeerTurnsWaiting(1);               // the request under test waits for one
//   held.releaseOne();                                 // and takes the turn given back
#pragma once

#include "trov/peer_turn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <semaphore>
#include <thread>
#include <vector>

namespace trov_test {

class HeldPeerTurns {
 public:
  // Returns once `n` threads each hold a peer turn taken for `peer`.
  explicit HeldPeerTurns(int n, trov::Peer peer = trov::Peer::ObjectStore) : left_(n) {
    std::latch taken(n);
    for (int i = 0; i < n; ++i) {
      holders_.emplace_back([this, peer, &taken] {
        trov::PeerTurn turn(peer);
        taken.count_down();
        released_.acquire();
      });
    }
    taken.wait();
  }
  HeldPeerTurns(const HeldPeerTurns&) = delete;
  HeldPeerTurns& operator=(const HeldPeerTurns&) = delete;
  // Gives every turn still held back.
  ~HeldPeerTurns() {
    released_.release(left_);
    for (auto& holder : holders_) holder.join();
  }

  // Gives one turn back.
  void releaseOne() {
    if (left_ == 0) return;
    --left_;
    released_.release();
  }

 private:
  int left_;
  std::counting_semaphore<> released_{0};
  std::vector<std::thread> holders_;
};

// Waits (bounded) until `n` requests wait for a peer turn.
inline void untilPeerTurnsWaiting(int n) {
  for (int i = 0; i < 4000 && trov::peerTurnsWaiting() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(trov::peerTurnsWaiting(), n);
}

}  // namespace trov_test
