// A request body: held in memory, or, when the route spills large bodies, in an unlinked
// temporary file mapped for reading. Either way it reads as one string_view.
//
//   std::string_view all = request.body;                 // the whole body, wherever it lies
//   if (request.body.inFile()) ::pread(request.body.fd(), buf, n, offset);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace platform::httpd {

class Body {
 public:
  Body() = default;
  Body(std::string text) : text_(std::move(text)) {}
  Body(std::string_view text) : text_(text) {}
  Body(const char* text) : text_(text) {}

  // The body held in the unlinked temporary file `fd` (taken over) of `size` bytes, mapped for
  // reading; raises platform::stack::TracedError when it cannot be mapped.
  static Body fromFile(int fd, std::uint64_t size);

  // The whole body.
  std::string_view view() const;
  operator std::string_view() const { return view(); }
  // A copy of the whole body, for code that keeps it as a text.
  operator std::string() const { return std::string(view()); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  // True when the body lies in a temporary file; `fd()` is then its descriptor (else -1), which
  // stays open as long as a copy of this Body lives.
  bool inFile() const { return file_ != nullptr; }
  int fd() const;

  friend bool operator==(const Body& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const Body& body) { return out << body.view(); }

 private:
  struct File;
  std::string text_;
  std::shared_ptr<const File> file_;
};

}  // namespace platform::httpd
