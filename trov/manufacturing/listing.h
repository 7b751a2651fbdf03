// The paged listings of the manufacturing APIs: one page of rows and the count of every row that
// meets the filter, answered as {"list": rows, "total": count}.
//
//   trov::ListPage page = trov::GetSKUs(10, 1, filter);
//   kestlib::Emit(200, page.json(), "OK");
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "rowkit/value.h"

#include <ctime>

#include <cstdint>

namespace trov {

// "2023/08/07 09:05" of `t` in local time, as list rows show times.
inline std::string minuteText(rowkit::TimePoint t) {
  std::time_t seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min);
}

struct ListPage {
  std::int64_t total = 0;
  boost::json::value list = boost::json::array();  // null where a filter names nothing at all

  // {"list", "total"}, in that (byte) order.
  boost::json::value json() const {
    boost::json::object o;
    o["list"] = list;
    o["total"] = total;
    return o;
  }
};

}  // namespace trov
