// The paged listings of the manufacturing APIs: one page of rows and the count of every row that
// meets the filter, answered as {"list": rows, "total": count}.
//
//   trov::ListPage page = trov::GetSKUs(10, 1, filter);
//   kestlib::Emit(200, page.json(), "OK");
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>

namespace trov {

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
