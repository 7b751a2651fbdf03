/*
 * Builds validators for integer ranges and fixed choices, and the `page` and `limit` parameters
 * that use them. Called without a value, a validator returns its help text; called with one, it
 * returns nothing when the value is good and otherwise the error text with the value filled in. A
 * checked page and limit can then be turned into a row offset.
 */
#include "kestlib/checks.h"

#include "kestlib/reply.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace kestlib {
namespace {

// The text of a checked value for an error message.
std::string valueText(const restle::Value& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return restle::typeName(v);
}

std::string filled(const std::string& error, const restle::Value& v) {
  // `error` is parsed as a format string at run time, so a malformed one raises only when a bad
  // value arrives.
  return fmt::format(fmt::runtime(error), valueText(v));
}

}  // namespace

restle::Validator intRange(std::int64_t lo, std::int64_t hi, std::string error, std::string help) {
  return [=](const std::optional<restle::Value>& v) -> std::optional<std::string> {
    if (!v) return help;
    const auto* n = std::get_if<std::int64_t>(&*v);
    // A value of another type leaves `n` null and is reported as an error.
    if (n && *n >= lo && *n <= hi) return std::nullopt;
    return filled(error, *v);
  };
}

restle::Validator intAtLeast(std::int64_t lo, std::string error, std::string help) {
  return intRange(lo, std::numeric_limits<std::int64_t>::max(), std::move(error), std::move(help));
}

restle::Validator oneOf(std::vector<std::string> choices, std::string error, std::string help) {
  return [=](const std::optional<restle::Value>& v) -> std::optional<std::string> {
    if (!v) return help;
    const auto* s = std::get_if<std::string>(&*v);
    if (s && std::find(choices.begin(), choices.end(), *s) != choices.end()) return std::nullopt;
    return filled(error, *v);
  };
}

void requirePlainFileName(std::string_view name) {
  if (!isPlainFileName(name)) Emit(400, nullptr, fmt::format("'{}'不是合法的文件名", name));
}

restle::Param pageParam() {
  return {.Name = "page",
          .Type = "int",
          .Default = std::int64_t{1},
          .Check = intAtLeast(1, "'{}'不是合法的页码（必须是大于0的整数）", "最小为1的整数"),
          .Memo = "返回的页码"};
}

restle::Param limitParam() {
  return {.Name = "limit",
          .Type = "int",
          .Default = std::int64_t{10},
          .Check = intRange(1, 100, "最多返回条数（{}）不合法，必须在1~100之间", "1~100之间的整数"),
          .Memo = "每页返回条数"};
}

std::int64_t pageOffset(std::int64_t limit, std::int64_t page) {
  if (limit <= 0 || page <= 1) return 0;
  std::int64_t offset = 0;
  // Page 3 with limit 10 gives 20; a product beyond 64 bits becomes the largest offset instead of
  // wrapping round.
  if (__builtin_mul_overflow(limit, page - 1, &offset)) return std::numeric_limits<std::int64_t>::max();
  return offset;
}

}  // namespace kestlib
