#include "restle/internal/compressor.h"

#include "restle/exception.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace restle::internal {
namespace {

// Window bits 15 plus 16: zlib writes the gzip header and trailer instead of its own.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;
// Free compressors kept for reuse. A burst of compressed replies may make more; those beyond this
// many are freed when they come back, so that one burst does not hold its memory (about 300 KiB
// each) for the life of the process.
constexpr std::size_t kMaxFree = 64;

struct Pool {
  std::mutex mutex;
  std::vector<std::unique_ptr<Compressor>> free;
  std::atomic<std::size_t> made{0};
};

Pool& pool() {
  // Never destroyed: a request may return its compressor while the process exits.
  static Pool* instance = new Pool;
  return *instance;
}

[[noreturn]] void zlibFailed(const char* what, int rc, const z_stream& stream) {
  std::string text = std::string("gzip: ") + what + " failed (" + std::to_string(rc) + ")";
  if (stream.msg != nullptr) text += ": " + std::string(stream.msg);
  raise(text);
}

}  // namespace

Compressor::Compressor() {
  int rc = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) zlibFailed("deflateInit2", rc, stream_);
}

Compressor::~Compressor() { deflateEnd(&stream_); }

void Compressor::run(int flush, const Sink& sink) {
  for (;;) {
    stream_.next_out = out_.data();
    stream_.avail_out = static_cast<uInt>(out_.size());
    int rc = deflate(&stream_, flush);
    if (rc == Z_STREAM_ERROR) zlibFailed("deflate", rc, stream_);
    std::size_t produced = out_.size() - stream_.avail_out;
    if (produced > 0) sink(std::string_view(reinterpret_cast<const char*>(out_.data()), produced));
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return;
      // Finishing with room to write and nothing written would loop for ever.
      if (produced == 0) zlibFailed("deflate", rc, stream_);
    } else if (stream_.avail_out != 0) {
      return;  // all input taken, all output handed on
    }
  }
}

void Compressor::write(std::string_view data, const Sink& sink) {
  // zlib counts input in uInt: feed very large writes in pieces.
  constexpr std::size_t kPiece = 1u << 30;
  while (!data.empty()) {
    std::size_t n = std::min(data.size(), kPiece);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(n);
    run(Z_NO_FLUSH, sink);
    data.remove_prefix(n);
  }
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
}

void Compressor::finish(const Sink& sink) {
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  run(Z_FINISH, sink);
}

bool Compressor::reset() { return deflateReset(&stream_) == Z_OK; }

std::unique_ptr<Compressor> takeCompressor() {
  auto& p = pool();
  {
    std::lock_guard lock(p.mutex);
    if (!p.free.empty()) {
      auto compressor = std::move(p.free.back());
      p.free.pop_back();
      return compressor;
    }
  }
  auto compressor = std::make_unique<Compressor>();
  p.made.fetch_add(1, std::memory_order_relaxed);
  return compressor;
}

void returnCompressor(std::unique_ptr<Compressor> compressor) {
  if (!compressor) return;
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  if (p.free.size() < kMaxFree) p.free.push_back(std::move(compressor));
}

std::size_t compressorsMade() { return pool().made.load(std::memory_order_relaxed); }

std::size_t compressorsPooled() {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  return p.free.size();
}

}  // namespace restle::internal
