// A file that takes its place only when it is whole: written into an unnamed file of the target's
// folder (or, where the file system has none, under a private random name beside it) and put
// at the target by one rename. Until then, and after a failure, nothing is at the target but
// what was there before.
//
//   platform::files::PendingFile out("/srv/store/report.pdf");
//   ::write(out.fd(), data, size);  out.commit();     // report.pdf now holds all of it
#pragma once

#include <sys/types.h>

#include <string>

namespace platform::files {

class PendingFile {
 public:
  // Creates the pending file for `path` with `mode` (less the umask); raises
  // platform::stack::TracedError when the folder of `path` does not take it.
  explicit PendingFile(std::string path, mode_t mode = 0666);
  // Discards the file unless it was committed.
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // The descriptor to write (and read) the content through; open for reading and writing.
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Puts the file at `path`, replacing what was there, and closes it; raises
  // platform::stack::TracedError when it cannot (the file is then discarded).
  void commit();

 private:
  std::string path_;
  std::string named_;  // the private name while pending, when the file has one
  int fd_ = -1;
};

}  // namespace platform::files
