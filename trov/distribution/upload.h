// The upload store's routes and upkeep: "/api/upload" receives files into the store (chunked
// uploads of callers with a valid access token), "/dl/" serves the store read-only, and a
// background task removes files older than a day from the store's root.
//
//   trov::installUploadHandler();                      // at start-up, after the device monitor
//   auto removed = trov::sweepStore(trov::uploadStoreRoot(), std::filesystem::file_time_type::clock::now());
#pragma once

#include "platform/httpd/router.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace trov {

// Files directly in the store's root this long unchanged are removed by the sweep.
inline constexpr std::chrono::hours kStoreFileLifetime{24};
// The sweep runs at start and then at this interval.
inline constexpr std::chrono::hours kStoreSweepInterval{1};

// Mounts "/api/upload" (the chunked upload handler over `cfg.Upload`, the access token in `t`)
// and "/dl/" (over the upload store) directly on the process-wide route table and starts the
// sweep of the store. Raises only when a route is mounted already.
void installUploadHandler();

// The read-only file server of `store`: GET and HEAD of a path below it answer the regular
// file at that path (never outside `store`); one byte range of "Range" is answered 206 (416
// when it starts past the end), and a file not modified since "If-Modified-Since" 304.
// Anything else is not found or not allowed.
platform::httpd::HandlerFunc downloadHandler(std::string store);

// The upload route's check of the token `t`: nothing for a valid access token; otherwise the
// refusal is logged with its call stack and the text "HTTP/401 无有效访问令牌" is given.
std::optional<std::string> checkUploadToken(const std::string& token);

// Removes every regular file lying directly in `store` whose modification time is
// `kStoreFileLifetime` or more before `now`; folders and their content stay. Gives the
// number removed; raises when the folder cannot be listed.
std::size_t sweepStore(const std::string& store, std::filesystem::file_time_type now);

}  // namespace trov
