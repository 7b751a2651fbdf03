// The four calls of the schedulers' device service against the fake scheduler on loopback.
#include "trov/devices/a2s.h"

#include "tests/fakes/scheduler.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using trov::fakes::FakeScheduler;
using trov::fakes::Reply;

// KestID and updated are written as decimal texts, the form the device reader accepts; the failure
// test below shows a numeric kestid being refused.
bj::object record(const char* kestid, std::int64_t updated, const char* network = "A:farm") {
  return bj::object{{"installed", "1"},
                    {"kestid", kestid},
                    {"network", network},
                    {"updated", std::to_string(updated)},
                    {"props", bj::object{{"type", "camera"}, {"power", "50"}}}};
}

// The fixed text for a call that did not raise makes a missing error show up as a readable
// mismatch.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(A2S, DeviceChangesPageFromTheAnchorInOrderOfUpdated) {
  FakeScheduler s;
  s.acceptToken("tok");
  // Given out of order on purpose. Anchor 200 drops record 1 but includes the two records at
  // exactly 200; limit 2 then cuts off record 3 at 300, leaving 2 and 4.
  s.setDevices(bj::array{record("3", 300), record("1", 100), record("2", 200), record("4", 200)});
  auto page = trov::a2s::deviceChanges(s.addr(), "tok", 200, 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].KestID.value, 2);
  EXPECT_EQ(page[1].KestID.value, 4);
  EXPECT_EQ(page[0].Updated.value, 200);
  EXPECT_EQ(page[0].Props.at("power"), "50");
  EXPECT_EQ(page[0].Network, "A:farm");

  auto seen = s.requests("/api/device");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].rawQuery, "order=updated&t=tok&anchor=200&limit=2");
  // Anchor 0 takes in all four records, and the omitted argument falls back to kDeviceLimit,
  // checked on the second request below.
  EXPECT_EQ(trov::a2s::deviceChanges(s.addr(), "tok", 0).size(), 4u);
  EXPECT_EQ(s.requests("/api/device")[1].arg("limit"), "10000");

  s.script("/api/device", Reply::envelope(200, nullptr, "OK"));
  EXPECT_TRUE(trov::a2s::deviceChanges(s.addr(), "tok", 0).empty()) << "data null: an empty page";
}

TEST(A2S, FailuresRaiseTheStatusLineOrTheMesg) {
  FakeScheduler s;
  // A distinctive token, so that a search of the error texts can show whether it leaked from the
  // request's query.
  s.acceptToken("secret-token");
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // the start of the error text
  } cases[] = {
      {"HTTP 500", Reply::http(500, "boom"), "500 Internal Server Error"},
      {"envelope 403", Reply::envelope(403, nullptr, "forbidden here"), "forbidden here"},
      {"junk", Reply::raw("<html>"), "invalid scheduler reply: "},
      {"data no list", Reply::envelope(200, bj::object{{"a", 1}}, "OK"), "invalid scheduler reply: data is not a list"},
      {"a record of the wrong form", Reply::envelope(200, bj::array{bj::object{{"kestid", 5}}}, "OK"),
       "device: value of 'kestid' is not a decimal text"},
  };
  for (const auto& c : cases) {
    s.script("/api/device", c.reply);
    std::string error = errorOf([&] { trov::a2s::deviceChanges(s.addr(), "secret-token", 0); });
    // Compares the start alone, since the decoder adds its own detail after the prefix for junk
    // bodies.
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    EXPECT_EQ(error.find("secret-token"), std::string::npos) << c.name << ": " << error;
  }

  kestlib::SchedulerAddr noPort = s.addr();
  noPort.httpPort = 0;
  // Drops the requests of the cases above; otherwise the final check that nothing was sent could
  // not hold.
  s.clearRequests();
  EXPECT_EQ(errorOf([&] { trov::a2s::deviceChanges(noPort, "secret-token", 0); }),
            "scheduler '" + s.ident() + "': invalid http_port 0");
  // One above the highest port. Cut down to 16 bits it would become 0, so the message must name
  // the full 65536.
  noPort.httpPort = 65536;
  EXPECT_NE(errorOf([&] { trov::a2s::deviceQuery(noPort, "t", "A:x", {"kestid"}); }).find("invalid http_port 65536"),
            std::string::npos);
  EXPECT_TRUE(s.requests().empty()) << "nothing is sent";
}

TEST(A2S, DeviceQueryAnswersTheColumnsOfANetworksDevices) {
  FakeScheduler s;
  s.acceptToken("tok");
  // A device of another network, which the network parameter has to keep out of the two rows
  // expected.
  auto other = record("9", 1, "A:other");
  s.setDevices(bj::array{record("1", 1), other, record("2", 2)});
  auto rows = trov::a2s::deviceQuery(s.addr(), "tok", "A:farm", {"kestid", "props.type", "props.station.app"});
  ASSERT_EQ(rows.size(), 2u);
  // The record has no props.station.app, yet the column is present with an empty text, so a reader
  // can use at() for this column.
  EXPECT_EQ(rows[0], (trov::a2s::DeviceRow{{"kestid", "1"}, {"props.station.app", ""}, {"props.type", "camera"}}));
  EXPECT_EQ(rows[1].at("kestid"), "2");
  auto seen = s.requests("/api/device").at(0);
  EXPECT_EQ(seen.arg("output"), "kestid,props.type,props.station.app");
  EXPECT_EQ(seen.arg("limit"), "10000");
  EXPECT_EQ(seen.arg("network"), "A:farm");

  // The same column as a JSON number instead of a text, which must fail the query and not be
  // converted.
  s.script("/api/device", Reply::envelope(200, bj::array{bj::object{{"kestid", 1}}}, "OK"));
  EXPECT_EQ(errorOf([&] { trov::a2s::deviceQuery(s.addr(), "tok", "A:farm", {"kestid"}); }),
            "invalid scheduler reply: the value of 'kestid' is not a text");
  s.script("/api/device", Reply::envelope(200, nullptr, "OK"));
  EXPECT_TRUE(trov::a2s::deviceQuery(s.addr(), "tok", "A:farm", {"kestid"}).empty());
}

TEST(A2S, DeviceNumberAndRegistrationPost) {
  FakeScheduler s;
  s.acceptToken("tok");
  s.setDevices(bj::array{record("7", 1)});
  // The number holds "&" and "=", which would split the query if sent unescaped. The raw query
  // below shows the escapes, and the decoded props shows the text arriving whole.
  auto reply = trov::a2s::setDeviceNumber(s.addr(), "tok", "A:farm", 7, "X&Y=Z");
  EXPECT_EQ(reply.Code, 200);
  auto seen = s.requests("/api/device").at(0);
  EXPECT_EQ(seen.method, "POST");
  // The leading "&" is the empty first parameter, so this comparison also guards the exact form of
  // the URL.
  EXPECT_EQ(seen.rawQuery, "&t=tok&network=A%3Afarm&kestid=7&props=usersn%3AX%26Y%3DZ");
  EXPECT_EQ(seen.arg("props"), "usersn:X&Y=Z");
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(seen.headers.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(s.devices().at(0).at("props").at("usersn").as_string(), "X&Y=Z");

  // KestID 8 is new to the fake scheduler, so its table grows from one device to two.
  reply = trov::a2s::registerDevice(s.addr(), "tok", "A:new", 8, "camera", "CAM-8");
  EXPECT_EQ(reply.Code, 200);
  seen = s.requests("/api/device").at(1);
  EXPECT_EQ(seen.fieldNames(), (std::vector<std::string>{"t", "network", "kestid", "props"}));
  EXPECT_EQ(seen.field("props"), "type:camera,serial:CAM-8");
  EXPECT_EQ(s.devices().size(), 2u);

  // A refusal is the scheduler's envelope; a failure of the call raises.
  s.script("/api/device", Reply::envelope(403, bj::array{1}, "not yours"));
  reply = trov::a2s::setDeviceNumber(s.addr(), "tok", "A:farm", 7, "N");
  EXPECT_EQ(reply.Code, 403);
  EXPECT_EQ(reply.Mesg, "not yours");
  // The script set above answers this call too, so both writing calls are seen to return a refusal
  // without raising.
  EXPECT_EQ(trov::a2s::registerDevice(s.addr(), "tok", "A:farm", 7, "camera", "C").Code, 403);
  s.script("/api/device", Reply::http(502));
  EXPECT_EQ(errorOf([&] { trov::a2s::registerDevice(s.addr(), "tok", "A:farm", 7, "camera", "C"); }), "502 Bad Gateway");
  // Valid JSON but no envelope object, so decoding fails even though the HTTP status is 200.
  s.script("/api/device", Reply::raw("[]"));
  EXPECT_TRUE(errorOf([&] { trov::a2s::setDeviceNumber(s.addr(), "tok", "A:farm", 7, "N"); })
                  .starts_with("invalid scheduler reply: "));
}

}  // namespace
