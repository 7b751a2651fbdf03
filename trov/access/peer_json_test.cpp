/*
 * Checks the tolerant and the strict side of the JSON readers: names may differ in letter case and
 * members may be missing, but wrong types and bodies that are not objects must throw.
 */
#include "trov/access/peer_json.h"

#include "platform/stack/stack.h"

#include <gtest/gtest.h>

namespace {

TEST(PeerJson, MembersMatchWithoutLetterCaseAndAbsentOnesAreZero) {
  // "error" stands before "Error" on purpose: a lookup that took the first match regardless of
  // case would give 5 for "Error" and not 7.
  boost::json::object reply = trov::peerObject(R"({"error": 5, "MSG": "blocked", "Error": 7, "ok": true})", "answer");
  EXPECT_EQ(trov::peerInt(reply, "Error"), 7) << "the exact key first";
  EXPECT_EQ(trov::peerInt(reply, "eRRor"), 5) << "else one equal but for case";
  EXPECT_EQ(trov::peerText(reply, "Msg"), "blocked");
  EXPECT_TRUE(trov::peerBool(reply, "OK"));
  EXPECT_EQ(trov::peerInt(reply, "status"), 0);
  EXPECT_EQ(trov::peerText(reply, "res"), "");
  EXPECT_FALSE(trov::peerBool(reply, "valid"));
  boost::json::object nulls = trov::peerObject(R"({"status": null, "res": null})", "answer");
  EXPECT_EQ(trov::peerInt(nulls, "status"), 0);
  EXPECT_EQ(trov::peerText(nulls, "res"), "");
}

TEST(PeerJson, AMemberOfAnotherTypeOrABodyThatIsNoObjectFails) {
  // Each value could be converted by a lenient reader: "200" to a number, 5 to a text, 1 to true.
  boost::json::object reply = trov::peerObject(R"({"status": "200", "res": 5, "valid": 1, "isValid": 1.5})", "answer");
  EXPECT_THROW(trov::peerInt(reply, "status"), platform::stack::TracedError);
  EXPECT_THROW(trov::peerText(reply, "res"), platform::stack::TracedError);
  EXPECT_THROW(trov::peerBool(reply, "valid"), platform::stack::TracedError);
  EXPECT_THROW(trov::peerInt(reply, "isValid"), platform::stack::TracedError);
  // Empty, valid JSON of another kind, not JSON at all, and cut off in the middle: all four ways
  // must end in the same exception type.
  for (const char* body : {"", "[1]", "\"text\"", "<html>", "{\"a\":"}) {
    EXPECT_THROW(trov::peerObject(body, "answer"), platform::stack::TracedError) << body;
  }
  EXPECT_NO_THROW(trov::peerObject("{\"Msg\": \"\xff\"}", "answer")) << "invalid UTF-8 is allowed";
}

}  // namespace
