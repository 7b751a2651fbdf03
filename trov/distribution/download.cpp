// The read-only file server of the upload store ("/dl/"): regular files only, one byte range,
// conditional requests by modification time.
#include "trov/distribution/upload.h"

#include "platform/httpd/request.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

namespace trov {

namespace {

using platform::httpd::Request;
using platform::httpd::ResponseWriter;

// Types that a browser shows or saves without running anything; every other file, HTML and
// scripts among them, goes out as bytes, so that an uploaded page cannot act on this origin.
std::string downloadType(const std::string& path) {
  // Keys are lower case with their dot, the form that the lookup below produces.
  static const std::map<std::string, std::string, std::less<>> types = {
      {".apk", "application/vnd.android.package-archive"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".json", "application/json"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".tar", "application/x-tar"},
      {".txt", "text/plain; charset=utf-8"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".zip", "application/zip"},
  };
  // Only the last path segment counts, so a dot in a folder name, as in "/v1.2/readme", is not
  // taken for an extension.
  std::string_view last = std::string_view(path).substr(path.rfind('/') + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(last.substr(dot));
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF, which plain char can hold for non-ASCII bytes.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto found = types.find(extension);
  return found == types.end() ? "application/octet-stream" : found->second;
}

// Both tables are indexed by struct tm fields, where Sunday and January are 0, so their order
// matters. parseHttpDate also searches kMonths.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// `t` as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), whatever the locale.
std::string httpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

// The whole text must be consumed; from_chars skips no blanks, so " 6" fails.
bool number(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// An HTTP date in the preferred form; nothing for any other text.
std::optional<std::time_t> parseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
  // The length test above comes first, so that every fixed offset used here lies inside the text.
  // The weekday letters are not compared with the date.
  std::tm tm{};
  auto month = std::find(std::begin(kMonths), std::end(kMonths), text.substr(8, 3));
  if (month == std::end(kMonths) || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' ||
      text[22] != ':') {
    return std::nullopt;
  }
  tm.tm_mon = static_cast<int>(month - std::begin(kMonths));
  int year = 0;
  if (!number(text.substr(5, 2), tm.tm_mday) || !number(text.substr(12, 4), year) ||
      !number(text.substr(17, 2), tm.tm_hour) || !number(text.substr(20, 2), tm.tm_min) ||
      !number(text.substr(23, 2), tm.tm_sec)) {
    return std::nullopt;
  }
  // struct tm counts years from 1900, so 1994 is stored as 94.
  tm.tm_year = year - 1900;
  // timegm reads the fields as UTC, the inverse of gmtime_r, so a date written by httpDate parses
  // back to the same second.
  return ::timegm(&tm);
}

// The one range of a "Range" header over a file of `size` bytes.
struct ByteRange {
  // A default ByteRange means the whole file; first and length carry meaning only for part.
  enum { whole, part, unsatisfiable } kind = whole;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// The target is unsigned, so a minus sign fails, as does a value above 64 bits.
bool decimal(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "bytes=a-b", "bytes=a-" or "bytes=-n"; several ranges or another unit serve the whole file.
ByteRange byteRange(std::string_view header, std::uint64_t size) {
  // Returned for each header that cannot be read as one range, so a malformed header gets the full
  // file instead of an error.
  ByteRange whole;
  if (!header.starts_with("bytes=")) return whole;
  std::string_view spec = header.substr(6);
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return whole;
  std::string_view from = spec.substr(0, dash);
  std::string_view to = spec.substr(dash + 1);
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  ByteRange out{ByteRange::part};
  if (from.empty()) {
    if (!decimal(to, last)) return whole;
    // A suffix of zero bytes, or any suffix of an empty file, selects nothing.
    if (last == 0 || size == 0) return {ByteRange::unsatisfiable};
    // Over 1000 bytes, "bytes=-200" gives first 800 and length 200, while "bytes=-5000" is cut to
    // all 1000 bytes and still counts as a part.
    out.length = std::min(last, size);
    out.first = size - out.length;
    return out;
  }
  if (!decimal(from, first)) return whole;
  if (to.empty()) {
    // The zero case avoids wrapping the unsigned size - 1; an empty file is then caught as
    // unsatisfiable below.
    last = size == 0 ? 0 : size - 1;
  } else if (!decimal(to, last) || last < first) {
    return whole;
  }
  // With size 0 this holds for every first, so size - 1 on the next line cannot wrap.
  if (first >= size) return {ByteRange::unsatisfiable};
  // An end past the file is cut back: "bytes=900-4999" over 1000 bytes ends at 999, giving length
  // 100 because both ends are inclusive.
  last = std::min(last, size - 1);
  out.first = first;
  out.length = last - first + 1;
  return out;
}

void serveDownload(const std::string& store, ResponseWriter& w, const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().set("Allow", "GET, HEAD");
    platform::httpd::plainText(w, 405, "405 method not allowed");
    return;
  }
  constexpr std::string_view kPrefix = "/dl/";
  // The min keeps substr from throwing when the path is shorter than the prefix.
  std::string_view rest = std::string_view(r.path).substr(std::min(r.path.size(), kPrefix.size()));
  // A rooted path cleans to one that no ".." leads above the store.
  std::string file = store + platform::httpd::cleanPath("/" + std::string(rest));
  struct stat info {};
  // c_str() ends at the first NUL, so with one inside, stat would examine a different name from
  // the one held in file.
  if (file.find('\0') != std::string::npos || ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    // Folders are not listed: the names in the store are not public.
    platform::httpd::plainText(w, 404, "404 page not found");
    return;
  }
  auto size = static_cast<std::uint64_t>(info.st_size);
  w.header().set("Content-Type", downloadType(file));
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Last-Modified", httpDate(info.st_mtime));
  // This precedes the range handling, so an unchanged file answers 304 even when a range was asked
  // for. A text that does not parse as a date skips the check.
  if (auto since = parseHttpDate(r.headers.get("If-Modified-Since")); since && info.st_mtime <= *since) {
    w.writeHeader(304);
    return;
  }
  ByteRange range;
  if (r.headers.has("Range")) range = byteRange(r.headers.get("Range"), size);
  if (range.kind == ByteRange::unsatisfiable) {
    // The star stands in for the range, and the size tells the client what it may ask for.
    w.header().set("Content-Range", "bytes */" + std::to_string(size));
    platform::httpd::plainText(w, 416, "416 requested range not satisfiable");
    return;
  }
  try {
    if (range.kind == ByteRange::part) {
      // The last position is inclusive: first 900 and length 100 of 1000 bytes give "bytes
      // 900-999/1000". It must be set before writeHeader sends the headers.
      w.header().set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                          std::to_string(range.first + range.length - 1) + "/" + std::to_string(size));
      w.writeHeader(206);
      w.writeFilePart(file, range.first, range.length);
    } else {
      w.writeFile(file);
    }
  } catch (const platform::httpd::FileError& e) {
    // Once the header is out the status can no longer change, so the error is passed on instead of
    // being answered.
    if (w.headerWritten()) throw;
    // The file can vanish between the stat above and its opening, which then gets the same 404.
    if (e.code() == std::errc::no_such_file_or_directory) {
      platform::httpd::plainText(w, 404, "404 page not found");
    } else if (e.code() == std::errc::permission_denied) {
      platform::httpd::plainText(w, 403, "403 Forbidden");
    } else {
      throw;
    }
  }
}

}  // namespace

platform::httpd::HandlerFunc downloadHandler(std::string store) {
  // The closure owns its copy of the store path, so the handler can outlive the caller's string.
  return [store = std::move(store)](ResponseWriter& w, Request& r) { serveDownload(store, w, r); };
}

}  // namespace trov
