// Compressed replies: for a GET that accepts gzip, a response writer that sends its body as one
// gzip stream, with a compressor borrowed from a process-wide pool.
//
//   auto gz = restle::EnableGZIP(w, r);
//   (gz ? *gz : w).write(body);  if (gz) gz->Close();
#pragma once

#include "platform/httpd/request.h"

#include <memory>
#include <string_view>

namespace restle {

namespace internal {
class Compressor;
}

// A response writer over `underlying` that compresses what is written. It holds a compressor of
// the pool from its construction until Close() (or its destruction) gives it back; no other
// request writes into it meanwhile.
class gzipResponseWriter final : public platform::httpd::ResponseWriter {
 public:
  // Takes a compressor from the pool (a new one when none is free).
  explicit gzipResponseWriter(platform::httpd::ResponseWriter& underlying);
  // Gives the compressor back when Close() did not, its unfinished stream discarded.
  ~gzipResponseWriter() override;
  gzipResponseWriter(const gzipResponseWriter&) = delete;
  gzipResponseWriter& operator=(const gzipResponseWriter&) = delete;

  // The underlying writer's header.
  platform::httpd::Headers& header() override;
  // Removes "Content-Length" (the compressed length differs), then passes `status` on.
  void writeHeader(int status) override;
  // Compresses non-empty `data`; an empty write goes straight to the underlying writer.
  // Raises restle::exception after Close() or when compressing fails.
  void write(std::string_view data) override;
  bool headerWritten() const override;

  // The closer: flushes the stream, writes the gzip trailer and gives the compressor back to
  // the pool. Raises restle::exception when compressing fails; a second call does nothing.
  void Close();

 private:
  platform::httpd::ResponseWriter& underlying_;
  std::unique_ptr<internal::Compressor> compressor_;
};

// For a request whose method is exactly "GET" and whose "Accept-Encoding" header contains
// "gzip" (letter case counts): sets "Content-Encoding: gzip" on `w` and gives the writer to
// write the reply through, which the caller must Close() on every way out. Otherwise gives null:
// write to `w` unchanged, nothing to close.
std::unique_ptr<gzipResponseWriter> EnableGZIP(platform::httpd::ResponseWriter& w, const platform::httpd::Request& r);

}  // namespace restle
