/*
 * Checks the conversions through tables of named cases, each run by one loop that prints the
 * case's name or inputs on failure. Converted values are compared as tagged strings built by
 * `describe`, so a wrong kind fails as surely as a wrong text. Where the inputs have different
 * types, a table stores callables that return one common type and run only inside the loop. The
 * time-point test needs this delay, because each row's zone must be in place before its text is
 * made.
 */
#include "logra/convert.h"

#include "logra/test_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <stdexcept>

namespace logra_test {
namespace {

using logra::Value;
using namespace std::chrono_literals;

// "T:text", "L:line|line", "B:hex", "P:<target>" or "P:nil".
std::string describe(const Value& value) {
  // The first accessor that returns non-null decides the tag. "?" appears in no expected text, so
  // a value of no known kind fails its case.
  if (const auto* text = value.text()) return "T:" + *text;
  if (const auto* lines = value.lines()) {
    std::string out = "L:";
    // The separator goes before each line but the first, so an empty line in the middle shows as
    // "||".
    for (std::size_t i = 0; i < lines->size(); ++i) out += (i ? "|" : "") + (*lines)[i];
    return out;
  }
  if (const auto* bytes = value.bytes()) return "B:" + logra::internal::hexBytes(bytes->data);
  // Follows the target recursively, so tags stack: a pointer to the text "a\nb" reads "P:L:a|b".
  if (const auto* pointer = value.pointer()) return pointer->target ? "P:" + describe(*pointer->target) : "P:nil";
  return "?";
}

struct Printable {
  int id;
};
// Sits in the same namespace as `Printable`, so that argument-dependent lookup finds it from the
// templates in the header, which then choose the streamed form.
std::ostream& operator<<(std::ostream& out, const Printable& p) { return out << "printable#" << p.id; }
// Has no stream operator and is not a range, so it reaches the last branch of `defaultTextOf`, the
// type name in braces.
struct Opaque {};
// A scoped enum does not convert to an integer by itself; its number is printed through the
// underlying type.
enum class Color { red = 3 };

TEST(TextCleaning, LinesAndCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\x01bell"
  // would read "be" as part of the escape. The escape-sequence row loses only the ESC byte, since
  // "[31m" is printable. The truncated row expects two marks because each leftover byte is decoded
  // separately.
  const Case cases[] = {
      {"plain", "abc", {"abc"}},
      {"empty", "", {""}},
      {"crlf", "a\r\nb", {"a", "b"}},
      {"lone cr", "a\rb", {"a", "b"}},
      {"cr cr lf", "a\r\r\nb", {"a", "", "b"}},
      {"blank line kept", "a\n\nb", {"a", "", "b"}},
      {"tab is a space", "a\tb", {"a b"}},
      {"trailing line end dropped", "line\n", {"line"}},
      {"trailing blanks dropped", "x  \t\r\n", {"x"}},
      {"leading blanks kept", "  x", {"  x"}},
      {"control characters dropped", "\x01" "bell\x7f\x1b[31m", {"bell[31m"}},
      {"non-ascii kept", "端口 ok", {"端口 ok"}},
      {"no-break space is a space", "a\u00a0b\u3000c", {"a b c"}},
      {"bidi override dropped", "a\u202eb\u200bc", {"abc"}},
      {"invalid utf-8 marked", "a\xff" "b", {"a\ufffd" "b"}},
      {"truncated sequence marked", "a\xe4\xb8", {"a\ufffd\ufffd"}},
      {"line separator is a space", "a\u2028b", {"a b"}},
  };
  for (const auto& c : cases) {
    // Calls `strs` rather than `textValue`, so single-line results are compared as lists too.
    EXPECT_EQ(logra::internal::strs(c.text), c.lines) << c.name;
  }
}

TEST(ToValue, KindsAndForms) {
  // Static storage lets the captureless lambdas below name these variables, and keeps the address
  // of `five` valid when the loop runs them.
  static int five = 5;
  static int* nullInt = nullptr;
  // A null C string becomes the text "<nil>", whereas the null `int*` above becomes a pointer
  // value without a target.
  static const char* nullText = nullptr;
  struct Case {
    const char* name;
    std::function<Value()> convert;
    std::string expected;
  };
  // Rows worth knowing before a change: `0.1f` is widened to double before printing, which exposes
  // its extra digits. The "error through base" row names the template argument, so the function
  // sees only `std::exception` and the text comes from the virtual `what()`. Pointers to void give
  // 16 bare hex digits, unlike the "0x" form that `defaultTextOf` has for pointers. The map row
  // inserts "b" first yet expects "a" first, because `std::map` iterates in key order. The
  // error-code row expects the Linux wording.
  const Case cases[] = {
      {"int", [] { return logra::internal::toValue(42); }, "T:42"},
      {"int8", [] { return logra::internal::toValue(std::int8_t{-5}); }, "T:-5"},
      {"uint8", [] { return logra::internal::toValue(std::uint8_t{200}); }, "T:200"},
      {"uint64 max", [] { return logra::internal::toValue(std::numeric_limits<std::uint64_t>::max()); },
       "T:18446744073709551615"},
      {"int64 min", [] { return logra::internal::toValue(std::numeric_limits<std::int64_t>::min()); },
       "T:-9223372036854775808"},
      {"hex8", [] { return logra::internal::toValue(logra::Hex8(0x0a)); }, "T:0a"},
      {"hex16", [] { return logra::internal::toValue(logra::Hex16(0xbeef)); }, "T:beef"},
      {"hex32", [] { return logra::internal::toValue(logra::Hex32(1)); }, "T:00000001"},
      {"hex64", [] { return logra::internal::toValue(logra::Hex64(0xdeadULL)); }, "T:000000000000dead"},
      {"true", [] { return logra::internal::toValue(true); }, "T:true"},
      {"false", [] { return logra::internal::toValue(false); }, "T:false"},
      {"double", [] { return logra::internal::toValue(0.1); }, "T:0.1"},
      {"double whole", [] { return logra::internal::toValue(3.0); }, "T:3"},
      {"double million", [] { return logra::internal::toValue(1000000.0); }, "T:1e+06"},
      {"double small", [] { return logra::internal::toValue(0.00001); }, "T:1e-05"},
      {"float widened", [] { return logra::internal::toValue(0.1f); }, "T:0.10000000149011612"},
      {"complex", [] { return logra::internal::toValue(std::complex<double>(1, 2)); }, "T:(1+2i)"},
      {"complex negative", [] { return logra::internal::toValue(std::complex<float>(1.5f, -0.5f)); }, "T:(1.5-0.5i)"},
      {"std::string", [] { return logra::internal::toValue(std::string("x")); }, "T:x"},
      {"multi-line text", [] { return logra::internal::toValue(std::string_view("x\r\ny\n")); }, "L:x|y"},
      {"literal", [] { return logra::internal::toValue("lit"); }, "T:lit"},
      {"char", [] { return logra::internal::toValue('a'); }, "T:a"},
      {"null text", [] { return logra::internal::toValue(nullText); }, "T:<nil>"},
      {"nullptr", [] { return logra::internal::toValue(nullptr); }, "T:<nil>"},
      {"error", [] { return logra::internal::toValue(std::runtime_error("bad\tthing\n")); }, "T:bad thing"},
      {"error through base", [] { return logra::internal::toValue<std::exception>(std::out_of_range("range")); },
       "T:range"},
      {"exception_ptr", [] { return logra::internal::toValue(std::make_exception_ptr(std::logic_error("lg"))); },
       "T:lg"},
      {"null exception_ptr", [] { return logra::internal::toValue(std::exception_ptr()); }, "T:<nil>"},
      {"error_code", [] { return logra::internal::toValue(std::make_error_code(std::errc::timed_out)); },
       "T:Connection timed out"},
      {"vector", [] { return logra::internal::toValue(std::vector<int>{1, 2}); }, "T:[1 2]"},
      {"nested list", [] { return logra::internal::toValue(std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}}); },
       "T:[[a] [b c]]"},
      {"map", [] { return logra::internal::toValue(std::map<std::string, int>{{"b", 2}, {"a", 1}}); },
       "T:map[a:1 b:2]"},
      {"optional", [] { return logra::internal::toValue(std::optional<int>(5)); }, "T:5"},
      {"empty optional", [] { return logra::internal::toValue(std::optional<int>()); }, "T:<nil>"},
      {"pair", [] { return logra::internal::toValue(std::pair<int, std::string>(1, "x")); }, "T:{1 x}"},
      {"enum", [] { return logra::internal::toValue(Color::red); }, "T:3"},
      {"streamable", [] { return logra::internal::toValue(Printable{7}); }, "T:printable#7"},
      {"other", [] { return logra::internal::toValue(Opaque{}); }, "T:{logra_test::(anonymous namespace)::Opaque}"},
      {"path", [] { return logra::internal::toValue(std::filesystem::path("/tmp/x")); }, "T:/tmp/x"},
      {"pointer", [] { return logra::internal::toValue(&five); }, "P:T:5"},
      {"null pointer", [] { return logra::internal::toValue(nullInt); }, "P:nil"},
      {"shared pointer to text",
       [] { return logra::internal::toValue(std::make_shared<std::string>("a\nb")); }, "P:L:a|b"},
      {"void pointer", [] { return logra::internal::toValue(reinterpret_cast<void*>(0xabcULL)); }, "T:0000000000000abc"},
      {"bytes", [] { return logra::internal::toValue(logra::Bytes("\x01\xab")); }, "B:01ab"},
      {"byte vector", [] { return logra::internal::toValue(std::vector<std::uint8_t>{0, 255}); }, "B:00ff"},
      {"duration", [] { return logra::internal::toValue(150ms); }, "T:150ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(c.convert()), c.expected) << c.name;
  }
}

TEST(ToValue, Durations) {
  struct Case {
    const char* name;
    std::function<std::string()> text;
    std::string expected;
  };
  // Captures the duration with its own type, so each row instantiates `durationOf` for that
  // representation and period.
  auto of = [](auto d) { return [d] { return logra::internal::durationOf(d); }; };
  // The mixed row adds up to 3723500 ms, split into 3723 s and 500000000 ns: 1 hour, 2 minutes and
  // 3.5 s. The negative row is -2500 ms; the cast truncates toward zero, leaving -2 s and -500 ms,
  // both of one sign as `durationText` requires. 1.5 floating minutes become 90 s. Hours are the
  // largest unit, so two days read "48h".
  const Case cases[] = {
      {"zero", of(0s), "0s"},
      {"zero minutes", of(std::chrono::minutes(0)), "0s"},
      {"hours minutes fraction", of(1h + 2min + 3500ms), "1h2m3.5s"},
      {"millis", of(150ms), "150ms"},
      {"millis fraction", of(1500us), "1.5ms"},
      {"micros", of(1500ns), "1.5\u00b5s"},
      {"nanos", of(42ns), "42ns"},
      {"whole hour", of(1h), "1h"},
      {"hour and seconds", of(1h + 5s), "1h5s"},
      {"minutes and seconds", of(90s), "1m30s"},
      {"many hours", of(30h), "30h"},
      {"nanosecond above a second", of(1s + 1ns), "1.000000001s"},
      {"negative", of(-2s - 500ms), "-2.5s"},
      {"negative millis", of(-150ms), "-150ms"},
      {"floating seconds", of(std::chrono::duration<double>(0.25)), "250ms"},
      {"floating minutes", of(std::chrono::duration<double, std::ratio<60>>(1.5)), "1m30s"},
      {"days", of(std::chrono::days(2)), "48h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text(), c.expected) << c.name;
  }
}

TEST(ToValue, TimePointsInTheLocalZone) {
  using std::chrono::sys_seconds;
  const sys_seconds at{std::chrono::seconds(1691403005)};  // 2023-08-07 10:10:05 UTC
  struct Case {
    // A POSIX zone string, whose offset counts westward: "CST-8" is eight hours ahead of UTC and
    // "EST5" five behind.
    const char* zone;
    std::function<std::string()> text;
    std::string expected;
  };
  auto of = [](auto tp) { return [tp] { return logra::internal::timeOf(tp); }; };
  // The last row lies before the epoch, at -500 ms. `timeOf` floors it to -1 s plus 500 ms;
  // truncation would give second 0 and a negative remainder, which `timeText` would leave out.
  const Case cases[] = {
      {"UTC0", of(at), "2023-08-07T10:10:05Z"},
      {"UTC0", of(at + 123ms), "2023-08-07T10:10:05.123Z"},
      {"UTC0", of(at + 120us), "2023-08-07T10:10:05.00012Z"},
      {"UTC0", of(std::chrono::time_point_cast<std::chrono::nanoseconds>(at) + 5ns), "2023-08-07T10:10:05.000000005Z"},
      {"CST-8", of(at), "2023-08-07T18:10:05+08:00"},
      {"EST5", of(at), "2023-08-07T05:10:05-05:00"},
      {"IST-5:30", of(at), "2023-08-07T15:40:05+05:30"},
      {"UTC0", of(sys_seconds{std::chrono::seconds(-1)} + 500ms), "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    // Declared before `c.text()` is called, because `timeText` looks up the local zone at that
    // moment.
    LocalZone zone(c.zone);
    // Several rows share a zone, so the expected text is added to tell them apart.
    EXPECT_EQ(c.text(), c.expected) << c.zone << " " << c.expected;
  }
}

TEST(ParsePairs, NamesValuesAndBadKeys) {
  using logra::Attrs;
  struct Case {
    const char* name;
    std::function<Attrs()> parse;
    Attrs expected;
  };
  // Takes the arguments by value, so literals decay to `const char*` and use the C-string path,
  // while the `std::string` name in the first row uses the other one.
  auto parse = [](auto... args) {
    return [=] {
      Attrs attrs;
      logra::internal::parsePairs(attrs, args...);
      return attrs;
    };
  };
  // Numbers are expected as texts, since `toValue` writes 1 as "1". In the "bad key stops" row, 42
  // stands where a name is due: it is stored under "!BADKEY", and "x", "b" and 2 are never looked
  // at. A null name takes the same way out, as a `std::string_view` cannot be built from a null
  // pointer.
  const Case cases[] = {
      {"pairs", parse("a", 1, std::string("b"), "x"), {{"a", Value("1")}, {"b", Value("x")}}},
      {"lone last ignored", parse("a", 1, "b"), {{"a", Value("1")}}},
      {"later pair wins", parse("a", 1, "a", 2), {{"a", Value("2")}}},
      {"bad key stops", parse("a", 1, 42, "x", "b", 2), {{"a", Value("1")}, {"!BADKEY", Value("42")}}},
      {"bad key first", parse(3.5, "x"), {{"!BADKEY", Value("3.5")}}},
      {"null name is a bad key", parse(static_cast<const char*>(nullptr), "x"), {{"!BADKEY", Value("<nil>")}}},
      {"nothing", parse(), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.parse(), c.expected) << c.name;
  }
}

TEST(TypeNames, Readable) {
  EXPECT_EQ(logra::internal::typeName<int>(), "int");
  // Passes only if the standard library's long template name has been folded back to its short
  // form.
  EXPECT_EQ(logra::internal::typeName<std::string>(), "std::string");
  // The demangler writes `const` after the type it qualifies.
  EXPECT_EQ(logra::internal::typeName<const char*>(), "char const*");
}

}  // namespace
}  // namespace logra_test
