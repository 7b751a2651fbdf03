// Locks named by texts, made when first taken and dropped when nobody holds or waits for them,
// so that work on one name (a result path, a network) is serialised while work on other names
// goes on.
//
//   static kestlib::NamedLocks processing;
//   auto held = processing.lock({resultPath});          // released when `held` goes
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kestlib {

class NamedLocks {
 public:
  class Held {
   public:
    Held(Held&& other) noexcept : owner_(other.owner_), names_(std::move(other.names_)) { other.owner_ = nullptr; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    friend class NamedLocks;
    Held(NamedLocks* owner, std::vector<std::string> names) : owner_(owner), names_(std::move(names)) {}
    NamedLocks* owner_;
    std::vector<std::string> names_;
  };

  // Takes the lock of every name of `names` (repeated names once), in byte order of the names so
  // that two holders of overlapping sets never wait for each other in a circle; blocks until all
  // are free.
  Held lock(std::vector<std::string> names);

 private:
  struct Entry {
    bool held = false;
    int waiting = 0;
  };
  void release(const std::vector<std::string>& names);

  std::mutex mutex_;
  std::condition_variable freed_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kestlib
