// The reply envelope {code, data, mesg} that every API answers with. Handlers end a request
// by raising one; the request guard writes it.
//
//   kestlib::Emit(404, nullptr, fmt::format("调度服务'{}'不存在", ident));
//   throw kestlib::Reply(200, rows, "OK");
#pragma once

#include <boost/json/value.hpp>

#include <exception>
#include <memory>
#include <string>

namespace kestlib {

// Codes follow HTTP status numbers; 0 means the handler wrote its own reply, and 301, 302,
// 303, 307 and 308 redirect to the URL held as text in `Data`.
class HttpReply : public std::exception {
 public:
  HttpReply(int code, boost::json::value data, std::string mesg);

  int Code;
  boost::json::value Data;
  std::string Mesg;
  // When set, the path of a file that holds the whole envelope text of this reply, written as
  // the guard would write Code, Data and Mesg: a large relayed reply, encoded without holding
  // it in memory. The file is removed when the last copy of the reply goes; Code and Mesg still
  // name the reply in the request log.
  std::shared_ptr<const std::string> EnvelopeFile;

  // "HTTP/%d %s" of code and mesg, so that a reply can travel as an error.
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// The reply with these fields, not raised.
HttpReply Reply(int code, boost::json::value data, std::string mesg);

// Raises the reply with these fields; nothing after it runs.
[[noreturn]] void Emit(int code, boost::json::value data, std::string mesg);

}  // namespace kestlib
