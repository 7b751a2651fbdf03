// Parses requests built from arbitrary bytes: "method\ncontent-type\ncookie\ntarget\nbody".
#include "restle/parser.h"

#include "platform/json/encode.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// The table is built on the first call and then shared by all inputs. It mixes the five types with
// required, defaulted, method-bound and positional rows.
const restle::Parser& parser() {
  static const restle::Parser p = [] {
    // Without a value it gives the rule text for help; 99 passes, 100 is refused.
    restle::Validator small = [](const std::optional<restle::Value>& v) -> std::optional<std::string> {
      if (!v) return "below 100";
      if (const auto* i = std::get_if<std::int64_t>(&*v); i != nullptr && *i >= 100) return "too big";
      return std::nullopt;
    };
    restle::Parser built;
    built.Init("/f/", {{.Memo = "fuzz"},
                       {.Name = "help", .Type = "bool"},
                       {.Name = "s", .Required = true},
                       {.Name = "i", .Type = "int", .Default = 1, .Check = small},
                       {.Name = "x", .Type = "float", .Default = 0.5},
                       {.Name = "b", .Type = "blob"},
                       {.Name = "on", .Type = "BOOL", .Methods = "POST,PUT"},
                       {.Name = "id", .Required = true, .Position = 1},
                       {.Name = "n", .Type = "int", .Position = 2, .Methods = "GET"}});
    return built;
  }();
  return p;
}

// Cuts one line off the front of `rest`. When no newline is left it takes everything and empties
// `rest`, so a short input just leaves the later fields empty.
std::string_view field(std::string_view& rest) {
  auto nl = rest.find('\n');
  auto out = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  platform::httpd::Request request;
  request.method = field(rest);
  // An empty line leaves the header out instead of adding an empty one.
  if (auto type = field(rest); !type.empty()) request.headers.add("Content-Type", std::string(type));
  if (auto cookie = field(rest); !cookie.empty()) request.headers.add("Cookie", std::string(cookie));
  request.target = field(rest);
  auto mark = request.target.find('?');
  request.path = request.target.substr(0, mark);
  request.rawQuery = mark == std::string::npos ? "" : request.target.substr(mark + 1);
  // The body is all that follows the fourth newline and may hold newlines itself.
  request.body = rest;

  // Each row is read below with the reader of its own type, because a reader of the wrong kind
  // raises.
  restle::Result r = parser().Parse(request);
  (void)r.Bool("help");
  (void)r.Strings("s");
  (void)r.Integers("i");
  (void)r.Floats("x");
  (void)r.Blobs("b");
  (void)r.Bool("on");
  (void)r.String("id");
  (void)r.Integer("n");
  (void)platform::json::encode(parser().Spec(r.Errs()).Mapify());
  return 0;
}
