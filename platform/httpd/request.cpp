/*
 * Implements the header list and the reply helpers that are built on a response writer's own
 * header and write calls. Headers keep the order they were added in and may repeat a name; lookups
 * and removals compare names through equalsIgnoreCase(). File replies are read and written in
 * chunks, and redirect() finishes through plainText().
 */
#include "platform/httpd/request.h"

#include "platform/httpd/internal/body_file.h"

#include <ostream>  // the status header prints statuses without including it
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace platform::httpd {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds only ASCII letters, so the result does not depend on the locale.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  // Removal comes first because the next line moves name away; every field of that name goes, and
  // the new one joins at the end.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

std::string Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalsIgnoreCase(f.first, name)) return f.second;
  }
  // An absent field and one with an empty value look the same here; has() tells them apart.
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (equalsIgnoreCase(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

}  // namespace platform::httpd

namespace platform::httpd {

void ResponseWriter::writeFile(const std::string& path) { writeFilePart(path, 0, kWholeFile); }

void ResponseWriter::writeFilePart(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  // Constructed before the header is written, so an exception from it leaves the response
  // unstarted.
  internal::BodyFile file(path);
  // A caller may have written its own status already, such as 206 for a part.
  if (!headerWritten()) writeHeader(200);
  // Clamping the offset first keeps the subtraction below from wrapping. With a size of 100,
  // offset 90 and length 50 leave 10 bytes; offset 150 becomes 100 and leaves none.
  offset = std::min(offset, file.size());
  std::uint64_t left = std::min(length, file.size() - offset);
  std::vector<char> chunk(64 * 1024);
  while (left > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left));
    ssize_t n = ::pread(file.fd(), chunk.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is captured before the message is built, since later calls may change it.
      std::error_code code(errno, std::generic_category());
      throw FileError("read " + path + ": " + code.message(), code);
    }
    // The file ended before the expected count, as when it shrank after its size was taken;
    // without this return the loop would never finish.
    if (n == 0) return;
    write(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
}

std::shared_ptr<ParkedExchange> ResponseWriter::park(ParkOptions) {
  throw platform::stack::TracedError("httpd: this response cannot be parked");
}

FileError::FileError(const std::string& message, std::error_code code)
    : platform::stack::TracedError(message, 1), code_(code) {}

void plainText(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(text);
}

void redirect(ResponseWriter& w, std::string_view location, int status) {
  // Set before plainText(), which writes the header. The body is the status's standard reason, so
  // 302 sends "Found".
  w.header().set("Location", std::string(location));
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  plainText(w, status, std::string_view(reason.data(), reason.size()));
}

}  // namespace platform::httpd
