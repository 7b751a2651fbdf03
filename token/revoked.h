// The set of revoked token texts, with the background sweeper that drops entries which no
// longer need to be kept.
//
//   token::RevokedSet revoked([&](const std::string& text) { return hasExpired(text); });
//   revoked.add(text);   // returns once the sweeper has taken the wake-up
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace token {

class RevokedSet {
 public:
  // Tells the sweeper that an entry may go: its token can no longer be opened or has expired.
  using IsDead = std::function<bool(const std::string& text)>;

  // Starts the sweeper, which waits for the first wake-up.
  explicit RevokedSet(IsDead isDead);
  // Stops the sweeper; `add` must not run at the same time.
  ~RevokedSet();
  RevokedSet(const RevokedSet&) = delete;
  RevokedSet& operator=(const RevokedSet&) = delete;

  // Puts `text` into the set (a second add of the same text changes nothing), then wakes the
  // sweeper: returns only once the sweeper has taken this wake-up, so concurrent callers queue
  // while it walks the set.
  void add(std::string text);

  // Whether `text` is in the set.
  bool contains(const std::string& text) const;

  // Removes every entry; the sweeper is not woken.
  void clear();

  // Returns once the sweeper has finished every walk it was woken for, so that a test that
  // moves its clock afterwards knows no walk of before still reads it.
  void settle() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace token
