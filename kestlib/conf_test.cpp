/*
 * Checks the JSON and row conversions of network records by exact output, by reading back, and by
 * the state a record is left in after a failure. `raised` turns an expected exception into its
 * text, `keysOf` exposes the key order of a JSON text, and `at` builds times from milliseconds.
 * Captured log records tell failures inside the member walk, which are logged, from those before
 * or after it.
 */
#include "kestlib/conf.h"

#include "logra/test_helpers.h"
#include "platform/json/tree.h"
#include "platform/stack/stack.h"

#include <gtest/gtest.h>

#include <functional>

namespace kestlib {
namespace {

// Gives "" when `f` raises nothing, so comparing with "" asserts success. Exceptions other than
// TracedError pass through and fail the test.
std::string raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const platform::stack::TracedError& e) {
    return e.what();
  }
  return "";
}

// Relies on the parsed object keeping the order of its members in the text, so the result shows
// the written order, not a sorted one.
std::vector<std::string> keysOf(const std::string& json) {
  std::vector<std::string> keys;
  boost::json::value parsed = platform::json::parse(json);
  for (const auto& member : parsed.as_object()) keys.emplace_back(member.key());
  return keys;
}

rowkit::TimePoint at(std::int64_t ms) { return rowkit::TimePoint(std::chrono::milliseconds(ms)); }

TEST(NetSpec, JSONFormIsOneFlatMapOfTexts) {
  // Title and Updated are left unset to show that they are still written, as "" and as the unset
  // time's milliseconds. "netid" must land between "name" and "owner", which proves that
  // properties are sorted among the fields.
  NetSpec b{.Ident = "03ab", .Name = "B:100001", .Owner = 13800000000, .Valid = 1, .Props = {{"netid", "100001"}}};
  b.Created = at(1700000000123);
  EXPECT_EQ(keysOf(b.MarshalJSON()),
            (std::vector<std::string>{"created", "ident", "name", "netid", "owner", "title", "updated", "valid"}));
  EXPECT_EQ(b.MarshalJSON(), R"({"created":"1700000000123","ident":"03ab","name":"B:100001","netid":"100001",)"
                             R"("owner":"13800000000","title":"","updated":"-62135596800000","valid":"1"})");

  // The record's own fields hide properties of the same name; properties go out as they stand.
  NetSpec a{.Name = "A:x", .Props = {{"name", "x"}, {"title", "prop"}, {"blank", ""}}};
  a.Title = "real";
  auto exported = a.Export();
  EXPECT_EQ(exported.at("name"), "A:x");
  EXPECT_EQ(exported.at("title"), "real");
  EXPECT_EQ(exported.at("blank"), "");
  // One millisecond before the epoch must stay -1 and not be rounded to 0.
  EXPECT_EQ(unixMillis(at(-1)), -1);
  EXPECT_EQ(unixMillis(rowkit::ZeroTime), -62135596800000);
}

TEST(NetSpec, ReadsItsJSONFormBack) {
  NetSpec spec;
  // "+5" shows that a plus sign is accepted, and "image", which names no field, must end up as the
  // one property.
  spec.UnmarshalJSON(R"({"name":"A:x","ident":"03ab","title":"T","owner":"+5","valid":"1","created":"1700000000123",)"
                     R"("updated":"-62135596800000","image":"cover.jpg"})");
  EXPECT_EQ(spec.Name, "A:x");
  EXPECT_EQ(spec.Ident, "03ab");
  EXPECT_EQ(spec.Title, "T");
  EXPECT_EQ(spec.Owner, 5);
  EXPECT_EQ(spec.Valid, 1);
  EXPECT_EQ(unixMillis(spec.Created), 1700000000123);
  EXPECT_EQ(spec.Updated, rowkit::ZeroTime);
  EXPECT_EQ(spec.Props, (Prop{{"image", "cover.jpg"}}));
  NetSpec again;
  // The second record is compared with the first one's output, not with the input text, since
  // writing normalises: "+5" goes out as "5".
  again.UnmarshalJSON(spec.MarshalJSON());
  EXPECT_EQ(again.MarshalJSON(), spec.MarshalJSON());
}

// `error` is a prefix because some messages go on with the offending text or with the decoder's
// own reason.
TEST(NetSpec, CreateRefusesWhatIsNotItsForm) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // prefix
    bool logged;
  } cases[] = {
      {"valid as a number", R"({"name":"A:x","valid":1})", "NetSpec: value of 'valid' is not a text", true},
      {"a property as a number", R"({"name":"A:x","netid":7})", "NetSpec: value of 'netid' is not a text", true},
      {"owner not an integer", R"({"name":"A:x","owner":"12a"})", "parsing 'owner'", true},
      {"created beyond range", R"({"name":"A:x","created":"9223372036854775807"})", "parsing 'created'", true},
      {"owner beyond 64 bits", R"({"name":"A:x","owner":"99999999999999999999"})", "parsing 'owner'", true},
      {"only an ident", R"({"ident":"03ab"})", "missing 'name'", false},
      {"an empty name", R"({"name":"","title":"t"})", "missing 'name'", false},
      {"not an object", R"(["name"])", "json:", false},
      {"junk", "{name:", "json:", false},
  };
  for (const auto& c : cases) {
    // Starts with a name and a property, so that the checks below can tell kept values from
    // cleared ones.
    NetSpec spec{.Name = "A:old", .Props = {{"old", "1"}}};
    // A fresh capture per case, so that an earlier case's log records do not count for this one.
    logra_test::CapturedRecords records;
    std::string error = raised([&] { spec.UnmarshalJSON(c.json); });
    // rfind from position 0 can match at the start alone, which makes it a prefix test.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
    EXPECT_EQ(spec.Props, (Prop{{"old", "1"}})) << c.name << ": the properties stay";
    EXPECT_EQ(!records.items().empty(), c.logged) << c.name;
  }
  NetSpec spec{.Name = "A:old"};
  // The same record is used twice: the first call sets the name "A:x", and the second, without a
  // name, must fail and leave Name empty instead of falling back on it.
  EXPECT_EQ(raised([&] { spec.UnmarshalJSON(R"({"valid":"1","name":"A:x","title":"T"})"); }), "");
  EXPECT_EQ(raised([&] { spec.UnmarshalJSON(R"({"valid":"1"})"); }), "missing 'name'");
  EXPECT_EQ(spec.Name, "") << "cleared first";
}

TEST(NetAuth, JSONFormAndCreate) {
  // Without an account the "ident" member is left out altogether, not written as "".
  NetAuth grant{.Spec = "%"};
  EXPECT_EQ(keysOf(grant.MarshalJSON()), (std::vector<std::string>{"created", "spec", "updated"}));
  grant.Ident = "ffab";
  grant.Created = at(5);
  EXPECT_EQ(grant.MarshalJSON(), R"({"created":"5","ident":"ffab","spec":"%","updated":"-62135596800000"})");

  NetAuth read{.Ident = "keep"};
  // "other" holds a number, which would raise if ignored keys were converted. "ident" is absent,
  // so its old value stays.
  read.UnmarshalJSON(R"({"spec":"A:x","updated":"7","other":12})");
  EXPECT_EQ(read.Ident, "keep");
  EXPECT_EQ(read.Spec, "A:x");
  EXPECT_EQ(unixMillis(read.Updated), 7);
  logra_test::CapturedRecords records;
  EXPECT_EQ(raised([&] { read.UnmarshalJSON(R"({"spec":5})"); }), "NetAuth: value of 'spec' is not a text");
  EXPECT_FALSE(records.items().empty());
  EXPECT_NE(raised([&] { read.UnmarshalJSON(R"({"created":"x"})"); }), "");
}

TEST(Rec2NetSpec, TakesTheRowAndItsStoredPropsAsTheyStand) {
  // 06:13:20.123 at +08:00 is 22:13:20.123 UTC on the day before, which is 1700000000123 ms. The
  // spaces in the property's key and value must survive, and the NULL `updated` must read as the
  // unset time.
  rowkit::Record row{{"ident", "03ab"}, {"name", "B:1"}, {"title", "T"}, {"owner", "138"}, {"valid", "1"},
                     {"props", R"({" raw ":"a  b"})"}, {"created", "2023-11-15T06:13:20.123+08:00"},
                     {"updated", rowkit::Value()}};
  NetSpec spec = rec2NetSpec(row);
  EXPECT_EQ(spec.Ident, "03ab");
  EXPECT_EQ(spec.Owner, 138);
  EXPECT_EQ(spec.Valid, 1);
  EXPECT_EQ(spec.Props, (Prop{{" raw ", "a  b"}})) << "not normalised";
  EXPECT_EQ(unixMillis(spec.Created), 1700000000123);
  EXPECT_EQ(spec.Updated, rowkit::ZeroTime);

  // Blank text and NULL are caught before decoding; the text "null" reaches Prop::fromStored and
  // must give no properties as well.
  for (rowkit::Value props : {rowkit::Value(" \t"), rowkit::Value(), rowkit::Value("null")}) {
    row["props"] = props;
    EXPECT_TRUE(rec2NetSpec(row).Props.empty());
  }
  // An array, a value that is not a text, and broken JSON must raise instead of giving empty
  // properties.
  for (const char* bad : {"[1]", R"({"a":1})", "{"}) {
    row["props"] = bad;
    EXPECT_THROW(rec2NetSpec(row), platform::stack::TracedError) << bad;
  }
  // This row has no `updated` column, though rec2NetAuth asks for it; the call must still succeed.
  rowkit::Record grant{{"ident", "ffab"}, {"spec", "%"}, {"created", "2023-11-15T06:13:20.123+08:00"}};
  NetAuth auth = rec2NetAuth(grant);
  EXPECT_EQ(auth.Ident, "ffab");
  EXPECT_EQ(auth.Spec, "%");
  EXPECT_EQ(unixMillis(auth.Created), 1700000000123);
}

}  // namespace
}  // namespace kestlib
