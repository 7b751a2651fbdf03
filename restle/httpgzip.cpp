#include "restle/httpgzip.h"

#include "restle/exception.h"
#include "restle/internal/compressor.h"

namespace restle {

gzipResponseWriter::gzipResponseWriter(platform::httpd::ResponseWriter& underlying)
    : underlying_(underlying), compressor_(internal::takeCompressor()) {}

gzipResponseWriter::~gzipResponseWriter() {
  // A stream left in the middle (the reply failed) must not leak into the next request.
  if (compressor_ && compressor_->reset()) internal::returnCompressor(std::move(compressor_));
}

platform::httpd::Headers& gzipResponseWriter::header() { return underlying_.header(); }

void gzipResponseWriter::writeHeader(int status) {
  underlying_.header().remove("Content-Length");
  underlying_.writeHeader(status);
}

void gzipResponseWriter::write(std::string_view data) {
  if (data.empty()) {
    underlying_.write(data);
    return;
  }
  if (!compressor_) internal::raise("gzip: write after close");
  // The header goes out before the first compressed byte, which zlib may hold back for a while.
  if (!underlying_.headerWritten()) writeHeader(200);
  compressor_->write(data, [this](std::string_view out) { underlying_.write(out); });
}

bool gzipResponseWriter::headerWritten() const { return underlying_.headerWritten(); }

void gzipResponseWriter::Close() {
  if (!compressor_) return;
  if (!underlying_.headerWritten()) writeHeader(200);
  compressor_->finish([this](std::string_view out) { underlying_.write(out); });
  if (compressor_->reset()) internal::returnCompressor(std::move(compressor_));
  compressor_.reset();
}

std::unique_ptr<gzipResponseWriter> EnableGZIP(platform::httpd::ResponseWriter& w, const platform::httpd::Request& r) {
  if (r.method != "GET" || r.headers.get("Accept-Encoding").find("gzip") == std::string::npos) return nullptr;
  auto gz = std::make_unique<gzipResponseWriter>(w);
  w.header().set("Content-Encoding", "gzip");
  return gz;
}

}  // namespace restle
