// Requests and result listings for the module's tests.
//
//   Result r = parser.Parse(make({.method = "POST", .target = "/x?a=1", .contentType = "text/plain"}));
//   EXPECT_EQ(listing(r, table), "a=[1] page=[1 2]");
#pragma once

#include "restle/param.h"
#include "restle/result.h"

#include "platform/encoding/base64.h"
#include "platform/httpd/request.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>

#include <string>
#include <vector>

namespace restle::testing {

struct Req {
  std::string method = "GET";
  std::string target = "/";
  std::string contentType;  // no header when empty
  std::string body;
  std::string cookie;  // no header when empty
};

inline platform::httpd::Request make(const Req& r) {
  platform::httpd::Request q;
  q.method = r.method;
  q.target = r.target;
  auto mark = r.target.find('?');
  q.path = r.target.substr(0, mark);
  q.rawQuery = mark == std::string::npos ? "" : r.target.substr(mark + 1);
  if (!r.contentType.empty()) q.headers.add("Content-Type", r.contentType);
  if (!r.cookie.empty()) q.headers.add("Cookie", r.cookie);
  q.body = r.body;
  return q;
}

// "name=[v1 v2]" for every parameter of `table` that holds values, read with the reader of its
// type and joined by blanks; blobs in Base64.
inline std::string listing(const Result& result, const std::vector<Param>& table) {
  std::string out;
  auto add = [&](const std::string& name, const std::vector<std::string>& texts) {
    if (texts.empty()) return;
    if (!out.empty()) out += ' ';
    out += name + "=[" + fmt::format("{}", fmt::join(texts, " ")) + "]";
  };
  for (const auto& p : table) {
    if (p.Name.empty()) continue;
    std::string type = p.Type;
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> texts;
    if (type == "int") {
      for (auto v : result.Integers(p.Name)) texts.push_back(std::to_string(v));
    } else if (type == "float") {
      for (auto v : result.Floats(p.Name)) texts.push_back(fmt::format("{}", v));
    } else if (type == "bool") {
      for (bool v : result.Bools(p.Name)) texts.push_back(v ? "true" : "false");
    } else if (type == "blob") {
      for (const auto& v : result.Blobs(p.Name)) {
        texts.push_back(platform::encoding::base64Encode(std::string(v.begin(), v.end())));
      }
    } else {
      for (const auto& v : result.Strings(p.Name)) texts.push_back(v.empty() ? "\"\"" : v);
    }
    add(p.Name, texts);
  }
  return out;
}

}  // namespace restle::testing
