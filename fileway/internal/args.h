// The arguments of one upload request and the reply that ends a request early.
#pragma once

#include "platform/httpd/request.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fileway::internal {

// The module's reply: its code and message reach the client, `Data` as the envelope's data.
class httpReply : public std::exception {
 public:
  httpReply(int code, std::string mesg, std::string data = {});
  // "%d %s" of code and message.
  const char* what() const noexcept override { return text_.c_str(); }

  int Code;
  std::string Data;
  std::string Mesg;

 private:
  std::string text_;
};

// One file's content: bytes in memory, or a stretch of the spilled body's file.
struct Content {
  std::string_view bytes;  // always the whole content
  int fd = -1;             // when not -1, the same bytes lie in this file from `offset` on
  std::uint64_t offset = 0;
};

struct uploadArgs {
  std::vector<Content> files;      // empty: the request asks for the state of an upload
  std::vector<std::string> names;  // one per file, at least one
  std::int64_t cnt = 1;
  std::int64_t idx = 1;
  std::int64_t size = 0;
  std::string md5;                 // lower-cased
  std::string token;
  std::shared_ptr<const std::string> keep;  // the text a content views, where it is not the body
};

// The arguments of `request`, checked; raises httpReply for a refusal. The contents are views
// into `request.body`, which must outlive them.
uploadArgs parseArgs(const platform::httpd::Request& request);

}  // namespace fileway::internal
