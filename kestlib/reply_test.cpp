/*
 * Raises a reply through Emit, catches it as a plain std::exception, and checks that text, code
 * and null data survive.
 */
#include "kestlib/reply.h"

#include <gtest/gtest.h>

namespace kestlib {
namespace {

TEST(HttpReply, TravelsAsAnErrorWithItsTextForm) {
  try {
    Emit(404, nullptr, "调度服务不存在");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "HTTP/404 调度服务不存在");
    auto* reply = dynamic_cast<const HttpReply*>(&e);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Code, 404);
    EXPECT_TRUE(reply->Data.is_null());
  }
}

}  // namespace
}  // namespace kestlib
