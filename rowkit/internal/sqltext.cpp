/*
 * Builds the statement text in one pass: `placeholders` finds the offsets of the `?` marks in the
 * original query, then `interpolate` copies the stretches between them and puts a literal in each
 * gap. The offsets are fixed before an argument goes in, so a `?` inside an argument stays plain
 * text. Escaping is left to the caller's `Escaper`, since it depends on the connection.
 */
#include "rowkit/internal/sqltext.h"

#include "platform/stack/stack.h"
#include "rowkit/internal/timetext.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <type_traits>

namespace rowkit::internal {
namespace {

void appendLiteral(std::string& out, const Value& value, const Escaper& escape) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "NULL";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          // NaN and the infinities have no SQL literal.
          if (!std::isfinite(v)) throw platform::stack::TracedError(fmt::format("rowkit: cannot send the number {}", v));
          char buf[64];
          // Gives the shortest text that reads back as the same double, so 0.1 is sent as 0.1,
          // whatever the locale.
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
          (void)ec;
          out.append(buf, end);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += '\'';
          escape(out, v);
          out += '\'';
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // The introducer marks the literal as bytes, so the server does not check it as utf8mb4
          // text.
          out += "_binary'";
          escape(out, v.data);
          out += '\'';
        } else if constexpr (std::is_same_v<T, TimePoint>) {
          out += '\'';
          out += localDateTime(v);
          out += '\'';
        }
      },
      value.get());
}

}  // namespace

// In `a='x''?' AND b=?` the doubled quote keeps the first `?` inside the text, so the only offset
// found is 15.
std::vector<std::size_t> placeholders(std::string_view query) {
  std::vector<std::size_t> found;
  char quote = 0;
  for (std::size_t i = 0; i < query.size(); ++i) {
    char c = query[i];
    if (quote) {
      // Inside back-quotes a backslash is an ordinary character and escapes nothing.
      if (c == '\\' && quote != '`') {
        ++i;  // the escaped character, a quote included
      } else if (c == quote) {
        if (i + 1 < query.size() && query[i + 1] == quote) {
          ++i;  // a doubled quote stays inside
        } else {
          quote = 0;
        }
      }
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '?') {
      found.push_back(i);
    }
  }
  return found;
}

std::string interpolate(std::string_view query, std::span<const Value> args, const Escaper& escape) {
  std::vector<std::size_t> at = placeholders(query);
  if (at.size() != args.size()) {
    throw platform::stack::TracedError(
        fmt::format("rowkit: {} arguments for {} placeholders in \"{}\"", args.size(), at.size(), query));
  }
  if (at.empty()) return std::string(query);
  std::string out;
  out.reserve(query.size() + 16 * args.size());
  std::size_t from = 0;
  for (std::size_t i = 0; i < at.size(); ++i) {
    out.append(query.substr(from, at[i] - from));
    appendLiteral(out, args[i], escape);
    from = at[i] + 1;
  }
  out.append(query.substr(from));
  return out;
}

}  // namespace rowkit::internal
