// Parameter checks that many handlers' tables share: integer ranges, choices among texts, and
// the paging rows `page` and `limit`.
//
//   {.Name = "hver", .Type = "int", .Check = kestlib::intRange(0, 15, "hver必须是0~15间的整数", "0~15")}
//   kestlib::pageParam(), kestlib::limitParam()
#pragma once

#include "restle/param.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestlib {

// Accepts integers from `lo` to `hi`; any other gives `error` with "{}" replaced by the value.
// `help` describes the rule.
restle::Validator intRange(std::int64_t lo, std::int64_t hi, std::string error, std::string help);

// Accepts integers of `lo` and above (see intRange).
restle::Validator intAtLeast(std::int64_t lo, std::string error, std::string help);

// Accepts one of the texts `choices`; any other gives `error` with "{}" replaced by the value.
restle::Validator oneOf(std::vector<std::string> choices, std::string error, std::string help);

// The longest plain file name in bytes: what the file systems of the stores take as one name.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Whether `name` can name a file at the top of a folder: not empty, at most kMaxFileNameBytes
// bytes, no "/" and no NUL (the system calls would cut the name there), neither "." nor "..".
bool isPlainFileName(std::string_view name);

// Raises {400, null, "'<name>'不是合法的文件名"} unless `name` is a plain file name.
void requirePlainFileName(std::string_view name);

// `page`: integer, default 1, greater than 0, else "'%v'不是合法的页码（必须是大于0的整数）".
restle::Param pageParam();

// `limit`: integer, default 10, 1 to 100, else "最多返回条数（%v）不合法，必须在1~100之间".
restle::Param limitParam();

// The row offset of page `page` of `limit` rows, limit × (page − 1): 0 for a page below 1, the
// largest 64-bit value where the product would overflow (a page past the end lists nothing).
std::int64_t pageOffset(std::int64_t limit, std::int64_t page);

}  // namespace kestlib
