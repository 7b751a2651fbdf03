// Parameter checks that many handlers' tables share: integer ranges, choices among texts, and
// the paging rows `page` and `limit`.
//
//   {.Name = "hver", .Type = "int", .Check = kestlib::intRange(0, 15, "hver必须是0~15间的整数", "0~15")}
//   kestlib::pageParam(), kestlib::limitParam()
#pragma once

#include "platform/files/names.h"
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

// The one test of plain file names (platform/files/names.h): not empty, at most 255 bytes, no
// "/" and no NUL, neither "." nor "..".
using platform::files::isPlainFileName;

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
