// A file of the system's temporary folder that only one request uses: a stored workbook is
// fetched into one for a check, never over an upload-store file of the same name (which may be
// another user's upload).
//
//   trov::PrivateFile copy;                 // created empty, mode 0600
//   trov::getObject(key, copy.path());      // removed when `copy` goes
#pragma once

#include <string>

namespace trov {

class PrivateFile {
 public:
  // Creates the file; raises when it cannot.
  PrivateFile();
  // Removes the file.
  ~PrivateFile();
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace trov
