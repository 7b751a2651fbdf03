// Internal to the server: reads one request straight into a Request, holding its body in
// memory under the server's budget or spilling it to an unlinked temporary file.
#pragma once

#include "platform/httpd/request.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform::httpd::internal {

// The bytes of request bodies held in memory by all connections together, and of what the
// readers of those bodies hold (the fields of a parsed form). A body is admitted at once or not
// at all. A reader short of room may wait, bounded, for room to be given back, one reader at a
// time: while it waits, every other take that would leave it short is refused at once, so that
// the requests refused give back the room it waits for, and a flood of forms, whose bodies alone
// can fill the budget, still completes one of them.
class BodyBudget {
 public:
  // `wait`: how long a reader waits for room.
  BodyBudget(std::uint64_t limit, std::chrono::milliseconds wait) : limit_(limit), wait_(wait) {}
  // Takes `n` bytes at once; false (taking nothing) when that would pass the limit or take the
  // room that a waiting reader waits for.
  bool take(std::uint64_t n);
  // Takes `n` bytes for a reader that holds `held` bytes already: at once when there is room;
  // else, unless another reader waits or `held + n` passes the limit (no room could ever come),
  // waits until room for `n` has been given back, at most the budget's wait. False (taking
  // nothing) when no room came.
  bool takeWaiting(std::uint64_t n, std::uint64_t held);
  void give(std::uint64_t n);
  std::uint64_t used() const { return used_.load(); }

 private:
  // Takes `n` bytes when they fit with `kept` bytes still left over.
  bool claim(std::uint64_t n, std::uint64_t kept);

  const std::uint64_t limit_;
  const std::chrono::milliseconds wait_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> wanted_{0};  // what the waiting reader waits for; 0 while none waits
  std::mutex mutex_;
  std::condition_variable given_;
  bool waiting_ = false;  // under mutex_
};

// What one request holds of the budget: its body, and what the readers of its body take through
// Request::memory; given back by release() or at the latest when the last holder lets go of it.
class BudgetCharge final : public MemoryCharge {
 public:
  explicit BudgetCharge(BodyBudget& budget) : budget_(budget) {}
  ~BudgetCharge() override { release(); }
  // The body's bytes: taken at once or not at all.
  bool takeBody(std::uint64_t n);
  void giveBody(std::uint64_t n);
  // The readers' bytes: when the budget is short, may wait for room (BodyBudget::takeWaiting).
  bool take(std::uint64_t n) override;
  void give(std::uint64_t n) override;
  // Gives back everything taken so far.
  void release();

 private:
  BodyBudget& budget_;
  std::atomic<std::uint64_t> body_{0};
  std::atomic<std::uint64_t> taken_{0};
};

// Reads requests, through feed(), with framing as strict as common servers': a header field
// folded onto a further line, a Transfer-Encoding in HTTP/1.0, a coding list that is not a valid
// list or does not end in chunked, more than one Content-Length or one that is not a plain
// decimal, a chunk line with a bare LF or another control byte are refused (400); so is a list
// that ends in chunked but holds more (gzip, chunked; chunked;x=1), as a coding the server does
// not implement (501).
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // A header field (name or value) longer than this is refused like headers over the limit.
  static constexpr std::size_t kFieldLimit = 65535;
  // A chunk line, or the last chunk with its trailer fields, still incomplete at this length is
  // refused: the connection's buffer holds it whole while it is parsed.
  static constexpr std::size_t kChunkLineLimit = 1 << 20;

  // Fills `request` (method, target, headers); the body waits for readBody's settings.
  RequestParser(Request& request, BodyBudget& budget);
  // Gives back what the body and the request's charge took of the budget.
  ~RequestParser() override;
  // Gives it back now, once the request's body and what its handler held are dropped.
  void releaseBudget();

  // How the body is to be held: in memory up to `spillAbove` bytes, beyond that in an unlinked
  // file in `spillDirectory`.
  void bodyPolicy(std::uint64_t spillAbove, const std::string& spillDirectory);
  // The body read, moved out; call once the parser is done.
  Body takeBody();

  // put() for the bytes of the connection's buffer; besides, refuses a folded header field
  // (bad_value), and a chunk line or trailer field that holds a bare LF (bad_line_ending) or
  // passes kChunkLineLimit (bad_chunk) at once, where put() would wait for the CRLF that ends
  // it or take the fold for a space. Call it again with the same unconsumed bytes and more
  // after them: what was looked at before is not looked at again.
  std::size_t feed(boost::asio::const_buffer data, boost::beast::error_code& ec);

  unsigned httpVersion() const { return version_; }
  // True when the request was refused for a transfer coding the server does not implement:
  // the answer is 501, not 400.
  bool codingNotImplemented() const { return codingNotImplemented_; }
  // True when the body could not be held: the budget was spent (503) or the file failed.
  bool overBudget() const { return overBudget_; }
  // The failure of the spill file, if any.
  const std::string& spillError() const { return spillError_; }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                       boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view data, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data, boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  // True when a line of the header's part of `pending` (up to its empty line) begins with a
  // space or a tab: an obsolete folding, which Beast would take for a space.
  bool folded(std::string_view pending);
  bool append(std::string_view data);
  bool openSpill();
  bool writeSpill(std::string_view data);

  Request& request_;
  std::shared_ptr<BudgetCharge> charge_;
  std::uint64_t spillAbove_ = 0;
  std::string spillDirectory_;
  std::string memory_;
  std::uint64_t reserved_ = 0;  // taken from the budget for the body in memory
  int spillFd_ = -1;
  std::uint64_t spilled_ = 0;
  unsigned version_ = 11;
  int hosts_ = 0;
  int lengths_ = 0;
  bool transferEncoding_ = false;
  std::string codings_;  // the Transfer-Encoding fields' values, joined as one list
  bool codingNotImplemented_ = false;
  bool chunkData_ = false;   // a chunk with data was read: the next chunk line follows its CRLF
  std::size_t scanned_ = 0;  // the bytes of the pending header or chunk line feed() found clean
  std::size_t line_ = 0;     // where the pending header's last line starts
  bool overBudget_ = false;
  std::string spillError_;
};

}  // namespace platform::httpd::internal
