// Test support: a response writer that keeps what a handler answers, for calling handlers
// directly with requests the server would never pass on (paths with ".." among them).
//
//   trov::testing::RecordingWriter w;  handler(w, request);
//   EXPECT_EQ(w.status, 404);  EXPECT_EQ(w.body, "Not Found");
#pragma once

#include "platform/httpd/request.h"

#include <string>
#include <string_view>

namespace trov::testing {

class RecordingWriter : public platform::httpd::ResponseWriter {
 public:
  platform::httpd::Headers& header() override { return headers; }
  void writeHeader(int code) override {
    if (status == 0) status = code;
  }
  void write(std::string_view data) override {
    writeHeader(200);
    body.append(data);
  }
  bool headerWritten() const override { return status != 0; }

  platform::httpd::Headers headers;
  int status = 0;
  std::string body;
};

// A request with `method` and the percent-decoded `path`.
inline platform::httpd::Request request(std::string method, std::string path) {
  platform::httpd::Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = std::move(path);
  return r;
}

}  // namespace trov::testing
