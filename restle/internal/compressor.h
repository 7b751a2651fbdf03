// Internal to the module: gzip streams (zlib, default level) and the process-wide pool that
// lends them to one request at a time.
#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace restle::internal {

// Receives compressed bytes.
using Sink = std::function<void(std::string_view)>;

class Compressor {
 public:
  // Raises restle::exception when zlib cannot set the stream up.
  Compressor();
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Compresses `data`, handing whatever output is ready to `sink`.
  void write(std::string_view data, const Sink& sink);
  // Ends the stream: the remaining output and the gzip trailer go to `sink`.
  void finish(const Sink& sink);
  // Starts a new stream; false when zlib refuses, and the compressor must then be dropped.
  bool reset();

 private:
  void run(int flush, const Sink& sink);

  z_stream stream_{};
  std::array<unsigned char, 32 * 1024> out_{};
};

// A free compressor from the pool, or a new one when the pool is empty.
std::unique_ptr<Compressor> takeCompressor();
// Gives a compressor whose stream was finished or reset back to the pool, which keeps a bounded
// number of them.
void returnCompressor(std::unique_ptr<Compressor> compressor);
// How many compressors were ever made, and how many wait in the pool now.
std::size_t compressorsMade();
std::size_t compressorsPooled();

}  // namespace restle::internal
