#include "platform/httpd/internal/request_parser.h"

#include "platform/httpd/internal/framing.h"
#include "platform/httpd/internal/tokens.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace platform::httpd::internal {

namespace http = boost::beast::http;

bool BodyBudget::claim(std::uint64_t n, std::uint64_t kept) {
  if (n > limit_ || kept > limit_ - n) return false;
  std::uint64_t used = used_.load();
  do {
    if (used > limit_ - n - kept) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

bool BodyBudget::take(std::uint64_t n) { return claim(n, wanted_.load()); }

bool BodyBudget::takeWaiting(std::uint64_t n, std::uint64_t held) {
  if (take(n)) return true;
  if (n > limit_ || held > limit_ - n) return false;
  std::unique_lock lock(mutex_);
  if (waiting_) return false;
  waiting_ = true;
  // Set before the first look at the room: a give() after that look sees it and wakes the wait.
  wanted_.store(n);
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  bool taken = claim(n, 0);
  while (!taken) {
    bool late = given_.wait_until(lock, deadline) == std::cv_status::timeout;
    taken = claim(n, 0);
    if (late) break;
  }
  wanted_.store(0);
  waiting_ = false;
  return taken;
}

void BodyBudget::give(std::uint64_t n) {
  if (n == 0) return;
  used_.fetch_sub(n);
  if (wanted_.load() != 0) {
    std::lock_guard lock(mutex_);
    given_.notify_all();
  }
}

bool BudgetCharge::takeBody(std::uint64_t n) {
  if (!budget_.take(n)) return false;
  body_.fetch_add(n);
  return true;
}

void BudgetCharge::giveBody(std::uint64_t n) {
  body_.fetch_sub(n);
  budget_.give(n);
}

bool BudgetCharge::take(std::uint64_t n) {
  if (!budget_.takeWaiting(n, body_.load() + taken_.load())) return false;
  taken_.fetch_add(n);
  return true;
}

void BudgetCharge::give(std::uint64_t n) {
  std::uint64_t taken = taken_.load();
  do {
    n = std::min(n, taken);  // never more than it took: what was released is not given twice
  } while (!taken_.compare_exchange_weak(taken, taken - n));
  budget_.give(n);
}

void BudgetCharge::release() { budget_.give(body_.exchange(0) + taken_.exchange(0)); }

RequestParser::RequestParser(Request& request, BodyBudget& budget)
    : request_(request), charge_(std::make_shared<BudgetCharge>(budget)) {
  request_.memory = charge_;
}

RequestParser::~RequestParser() {
  releaseBudget();
  if (spillFd_ >= 0) ::close(spillFd_);
}

void RequestParser::releaseBudget() {
  reserved_ = 0;
  charge_->release();
}

void RequestParser::bodyPolicy(std::uint64_t spillAbove, const std::string& spillDirectory) {
  spillAbove_ = spillAbove;
  spillDirectory_ = spillDirectory;
}

Body RequestParser::takeBody() {
  if (spillFd_ < 0) return Body(std::move(memory_));
  int fd = spillFd_;
  spillFd_ = -1;
  return Body::fromFile(fd, spilled_);
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view methodText, boost::beast::string_view target,
                                    int version, boost::beast::error_code&) {
  request_.method.assign(methodText.data(), methodText.size());
  request_.target.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view nameText, boost::beast::string_view value,
                                  boost::beast::error_code& ec) {
  if (nameText.size() > kFieldLimit || value.size() > kFieldLimit) {
    ec = http::error::header_limit;
    return;
  }
  if (name == http::field::host) ++hosts_;
  if (name == http::field::transfer_encoding) {
    if (transferEncoding_) codings_ += ", ";
    codings_.append(value.data(), value.size());
    transferEncoding_ = true;
  }
  // One plain decimal: a list of lengths, even of equal ones, is read differently by others.
  if (name == http::field::content_length && (++lengths_ > 1 || !isDecimal(value))) {
    ec = http::error::bad_content_length;
    return;
  }
  request_.headers.add(std::string(nameText.data(), nameText.size()), std::string(value.data(), value.size()));
}

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
  // Where the body ends must be beyond doubt: a server in front that read it otherwise would
  // take what follows for the next request. So transfer codings come in HTTP/1.1 alone, never
  // beside a length, and the one coding read is chunked; anything else is refused and the
  // connection closed.
  if (transferEncoding_) {
    Framing framing = version_ < 11 || lengths_ > 0 ? Framing::invalid : framingOf(codings_);
    if (framing != Framing::chunked || !chunked()) {
      codingNotImplemented_ = framing == Framing::notImplemented;
      ec = http::error::bad_transfer_encoding;
      return;
    }
  }
  // Host names the server the request is for: HTTP/1.1 requires exactly one.
  if (hosts_ > 1 || (hosts_ == 0 && version_ >= 11)) ec = http::error::bad_value;
}

std::size_t RequestParser::feed(boost::asio::const_buffer data, boost::beast::error_code& ec) {
  std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  if (!is_header_done()) {
    if (folded(bytes)) {
      ec = http::error::bad_value;
      return 0;
    }
    std::size_t used = put(data, ec);
    if (used > 0) scanned_ = line_ = 0;  // the pending bytes start afresh
    return used;
  }
  std::size_t used = 0;
  if (chunked() && !chunkData_ && bytes.size() == 4 && bytes.starts_with("0\r\n")) {
    // An empty body's last chunk and one byte of what ends it: put() can only ask for more
    // here, and Beast asserts, wrongly, that a last chunk read before comes with five bytes
    // (the CRLF of the data before it besides).
    ec = http::error::need_more;
  } else {
    used = put(data, ec);
  }
  if (used > 0) scanned_ = 0;
  if (ec != http::error::need_more || !chunked()) return used;
  // Unfinished in a chunked body: a chunk line (after the CRLF of the data before it), or the
  // last chunk with its trailer fields. A line feed in it that is not a CRLF's is an error
  // whatever follows.
  std::string_view pending = bytes.substr(used);
  for (std::size_t at = pending.find('\n', scanned_); at != std::string_view::npos; at = pending.find('\n', at + 1)) {
    if (at == 0 || pending[at - 1] != '\r') {
      ec = http::error::bad_line_ending;
      return used;
    }
  }
  scanned_ = pending.size();
  if (pending.size() > kChunkLineLimit) ec = http::error::bad_chunk;
  return used;
}

bool RequestParser::folded(std::string_view pending) {
  // The pending bytes start at the start of a line: Beast takes in whole lines.
  for (;;) {
    if (line_ == pending.size()) return false;  // the line's first byte is still to come
    char first = pending[line_];
    if (first == ' ' || first == '\t') return true;
    if (first == '\r' && (line_ + 1 == pending.size() || pending[line_ + 1] == '\n')) return false;  // the end
    std::size_t end = pending.find('\n', std::max(scanned_, line_));
    if (end == std::string_view::npos) {
      scanned_ = pending.size();
      return false;
    }
    line_ = end + 1;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
  if (!length) return;
  if (*length > spillAbove_) {
    if (!openSpill()) ec = boost::asio::error::no_buffer_space;
    return;
  }
  if (!charge_->takeBody(*length)) {
    overBudget_ = true;
    ec = boost::asio::error::no_buffer_space;
    return;
  }
  reserved_ = *length;
  memory_.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view data, boost::beast::error_code& ec) {
  if (!append(std::string_view(data.data(), data.size()))) ec = boost::asio::error::no_buffer_space;
  return data.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                                         boost::beast::error_code& ec) {
  // Beast takes any byte into a quoted extension value; a control byte there (a line feed, a
  // NUL) is refused as in a header field.
  auto control = [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; };
  if (std::any_of(extensions.begin(), extensions.end(), control)) ec = http::error::bad_chunk_extension;
  if (size > 0) chunkData_ = true;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view data, boost::beast::error_code& ec) {
  return on_body_impl(data, ec);
}

bool RequestParser::append(std::string_view data) {
  if (spillFd_ >= 0) return writeSpill(data);
  std::uint64_t wanted = memory_.size() + data.size();
  if (wanted > spillAbove_) {
    // Past the threshold (a chunked body): what is in memory moves to the file.
    if (!openSpill() || !writeSpill(memory_) || !writeSpill(data)) return false;
    std::string().swap(memory_);
    charge_->giveBody(reserved_);
    reserved_ = 0;
    return true;
  }
  if (wanted > reserved_) {
    if (!charge_->takeBody(wanted - reserved_)) {
      overBudget_ = true;
      return false;
    }
    reserved_ = wanted;
  }
  memory_.append(data);
  return true;
}

bool RequestParser::openSpill() {
  const std::string& dir = spillDirectory_.empty() ? std::string("/tmp") : spillDirectory_;
  spillFd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (spillFd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without anonymous files: a named one, unlinked at once.
    std::string pattern = dir + "/httpd-body.XXXXXX";
    spillFd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (spillFd_ >= 0) ::unlink(pattern.c_str());
  }
  if (spillFd_ < 0) {
    spillError_ = "open a temporary file in " + dir + ": " + std::generic_category().message(errno);
    return false;
  }
  return true;
}

bool RequestParser::writeSpill(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(spillFd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      spillError_ = "write a temporary file: " + std::generic_category().message(n < 0 ? errno : ENOSPC);
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    spilled_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace platform::httpd::internal
