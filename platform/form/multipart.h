// The value fields and file parts of a multipart/form-data body.
//
//   Fields f;
//   parseMultipart("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--\r\n", "b", f);
//   FileParts files;  parseMultipart(body, boundary, f, kMaxFormMemory, &files);
#pragma once

#include "platform/form/fields.h"
#include "platform/httpd/request.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::form {

// The most that the value parts of one form may hold together.
inline constexpr std::size_t kMaxFormMemory = 10 << 20;

// A part that carries a file (its disposition has a "filename" or "filename*" parameter).
struct FilePart {
  std::string field;        // the form-data name
  std::string filename;     // as the part names it ("filename", else the decoded "filename*"); may be ""
  std::string contentType;  // the part's Content-Type, "" when it has none
  std::string_view content; // a view into the parsed body: valid as long as the body is
};
using FileParts = std::vector<FilePart>;

// Adds the value parts of `body`, delimited by `boundary`, to `out`, and the file parts, in
// body order, to `files`; without `files` file parts are skipped. Parts without a form-data
// name are skipped. File contents are not copied and do not count against `maxMemory`. Gives
// the error text of a malformed or truncated body or of values larger than `maxMemory` bytes
// together, after which `out` and `files` must not be used.
//
// With `memory`, everything the parse allocates (values, names, part headers, bookkeeping) is
// taken from it before it is allocated, at least as much as the allocations take; what is
// freed before the parse returns is given back, what `out` and `files` keep stays taken. When
// it has no room (a server's charge may first wait for room, MemoryCharge::take) the parse ends
// with kNoMemory.
std::optional<std::string> parseMultipart(std::string_view body, std::string_view boundary, Fields& out,
                                          std::size_t maxMemory = kMaxFormMemory, FileParts* files = nullptr,
                                          platform::httpd::MemoryCharge* memory = nullptr);

// The error of a parse whose memory ran out (the server holds too much for other requests).
inline constexpr std::string_view kNoMemory = "multipart: no memory left for the form, try again later";

}  // namespace platform::form
