// A nearly full disk for tests, without privileges: while a FileSizeLimit lives, no file of the
// process grows past a given size. A write across that size writes what fits and returns short,
// the next one fails with EFBIG (SIGXFSZ, which would end the process, is ignored meanwhile),
// as writes do on a disk that fills up.
//
//   { platform::files::testing::FileSizeLimit full(512 << 10);  upload(big); }   // limit lifted
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <stdexcept>

namespace platform::files::testing {

class FileSizeLimit {
 public:
  // Limits every file of the process to `bytes`; raises when the limit cannot be set.
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &previous_) != 0) throw std::runtime_error("getrlimit(RLIMIT_FSIZE) failed");
    previousSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
      std::signal(SIGXFSZ, previousSignal_);
      throw std::runtime_error("setrlimit(RLIMIT_FSIZE) failed");
    }
  }
  // Puts the previous limit and the previous handling of SIGXFSZ back.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousSignal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousSignal_)(int) = SIG_DFL;
};

}  // namespace platform::files::testing
