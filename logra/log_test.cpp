/*
 * Follows logging calls from their arguments to the record that the output receives: filled
 * placeholders, presets, the silent debug path and the exchange of outputs. Comparisons go through
 * body where the layout matters, since the time at the head of a record differs on each run. The
 * output is shared by the whole process, so a test that calls SetOutput itself puts the earlier
 * handler back before it ends.
 */
#include "logra/log.h"

#include "logra/test_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace logra_test {
namespace {

using logra::Attrs;
using logra::Value;

// Counts how often it is printed, to show that a silent logger converts nothing.
struct PrintProbe {
  // Points to a counter in the test, so the count survives copies of the probe and can rise
  // through a const one.
  int* printed;
};
std::ostream& operator<<(std::ostream& out, const PrintProbe& probe) {
  ++*probe.printed;
  return out << "probe";
}

TEST(Log, PlaceholdersAndRemainingAttributes) {
  // Static, so that the lambda below can take its address without a capture.
  static int pointee = 7;
  struct Case {
    const char* name;
    // Deferred as a function so that the call runs inside the loop, once the capture for its case
    // exists.
    std::function<void()> log;
    std::string record;  // as Flush writes it after "- <time>: "
  };
  // Names are collected from the original message, so a value that itself reads {{a}} is not
  // filled again. With {{{a}}} the scan fails at the first brace, moves on by one and matches
  // {{a}}, leaving {1}. In {{a}}-{{a}} the first name replaces both places and removes the
  // attribute; the second finds nothing and is skipped. The hyphen is no word character, so
  // {{a-b}} stays and its attribute is printed. !BADKEY comes first because ! sorts before
  // letters.
  const Case cases[] = {
      {"filled and removed", [] { logra::Log("listening on {{port}}", "port", 6482, "mode", "x"); },
       "listening on 6482\n  mode: x\n"},
      {"missing attribute stays", [] { logra::Log("a {{nope}} b", "k", "v"); }, "a {{nope}} b\n  k: v\n"},
      {"pointer attribute stays and is not printed", [] { logra::Log("v={{p}}", "p", &pointee, "k", 1); },
       "v={{p}}\n  k: 1\n"},
      {"same placeholder twice", [] { logra::Log("{{a}}-{{a}}", "a", 1); }, "1-1\n"},
      {"hyphen is no placeholder", [] { logra::Log("{{a-b}} {{a_1}}", "a-b", "x", "a_1", "y"); },
       "{{a-b}} y\n  a-b: x\n"},
      {"triple braces", [] { logra::Log("{{{a}}}", "a", 1); }, "{1}\n"},
      {"empty braces", [] { logra::Log("{{}} {{ a }}", "a", 1); }, "{{}} {{ a }}\n  a: 1\n"},
      {"bytes as hex", [] { logra::Log("frame {{b}}", "b", logra::Bytes("\x01\xab")); }, "frame 01ab\n"},
      {"lines joined", [] { logra::Log("got {{t}}", "t", "x\ny"); }, "|\n  got x\n  y\n"},
      {"error text", [] { logra::Log("failed: {{err}}", "err", std::runtime_error("disk full")); },
       "failed: disk full\n"},
      {"value with placeholder syntax is not refilled", [] { logra::Log("{{a}}", "a", "{{a}}"); }, "{{a}}\n"},
      {"multi-line value in block form", [] { logra::Log("m", "detail", "one\r\ntwo\rthree\n"); },
       "m\n  detail: |\n    one\n    two\n    three\n"},
      {"tab in value", [] { logra::Log("m", "v", "a\tb"); }, "m\n  v: a b\n"},
      {"odd argument count", [] { logra::Log("m", "a", 1, "b"); }, "m\n  a: 1\n"},
      {"bad key", [] { logra::Log("m", "a", 1, 42, "x", "b", 2); }, "m\n  !BADKEY: 42\n  a: 1\n"},
      {"attribute order", [] { logra::Log("m", "b", 1, "B", 2, "a", 3, "A", 4); }, "m\n  A: 4\n  B: 2\n  a: 3\n  b: 1\n"},
      {"hex types", [] { logra::Log("m", "h8", logra::Hex8(0xf), "h64", logra::Hex64(1)); },
       "m\n  h64: 0000000000000001\n  h8: 0f\n"},
      {"byte string dump", [] { logra::Log("m", "raw", logra::Bytes("0123456789abcdefX")); },
       "m\n  raw: |\n    00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
       "    00000010  58                                                |X|\n"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the count of one below concerns this case alone.
    CapturedRecords captured;
    c.log();
    auto items = captured.items();
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(body(items[0]), c.record) << c.name;
  }
}

// Without attributes the call takes the path that reuses the thread's item, so this also shows
// that its time is set anew. The bounds include equality because two clock readings may be the
// same.
TEST(Log, RecordTimeIsTheTimeOfTheCall) {
  CapturedRecords captured;
  auto before = std::chrono::system_clock::now();
  logra::Log("m");
  auto after = std::chrono::system_clock::now();
  auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_LE(before, items[0].When);
  EXPECT_LE(items[0].When, after);
}

// Each call works on its own copy of the preset map. Filling {{svc}} erases svc from that copy
// only, so it is back in the second record, and the override of k does not reach the third. The
// copied logger shares the same presets.
TEST(Emitter, PresetsAreCopiedForEachCall) {
  CapturedRecords captured;
  logra::Emitter logger = logra::NewLogger("svc", "api", "k", "preset");
  logger("{{svc}} up");                 // the placeholder takes the preset in this record only
  logger("second", "k", "override");    // a pair overrides the preset
  logra::Emitter copy = logger;
  copy("third");
  auto items = captured.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(body(items[0]), "api up\n  k: preset\n");
  EXPECT_EQ(body(items[1]), "second\n  k: override\n  svc: api\n");
  EXPECT_EQ(body(items[2]), "third\n  k: preset\n  svc: api\n");
}

TEST(Emitter, DefaultLoggerHasNoPresets) {
  CapturedRecords captured;
  logra::Emitter logger;
  logger("plain", "a", 1);
  auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(body(items[0]), "plain\n  a: 1\n");
}

// Both silent forms test the debug switch before they convert their pairs, so the counter stays at
// 0. The same probe through Log then proves that the counter works, and that one record converts
// its value once.
TEST(Debugger, SilentAndConvertsNothing) {
  CapturedRecords captured;
  int printed = 0;
  logra::Emitter debugger = logra::NewDebugger("svc", "api");
  debugger("{{p}}", "p", PrintProbe{&printed});
  logra::Dbg("{{p}}", "p", PrintProbe{&printed});
  EXPECT_TRUE(captured.items().empty());
  EXPECT_EQ(printed, 0);
  logra::Log("{{p}}", "p", PrintProbe{&printed});
  EXPECT_EQ(printed, 1);
  ASSERT_EQ(captured.items().size(), 1u);
  EXPECT_EQ(captured.items()[0].Mesg, "probe");
}

// An output that logs from inside Emit and marks the records it was given.
class NestingHandler : public logra::Handler {
 public:
  // Logs before it reads its own item, so a message buffer shared by both records would show here
  // as inner in place of outer. The nested call ends the recursion, since its message is not
  // outer. The mark is set after the text is stored, and must not turn up in a later record.
  void Emit(logra::LogItem& item) override {
    if (item.Mesg == "outer") logra::Log("inner");
    seen_.push_back(item.Mesg + "|" + body(item));
    item.Attr["marked"] = logra::Value("by the output");
  }
  std::vector<std::string> seen_;
};

// The outer record uses the thread's reused item and leaves the mark in it; the nested one finds
// that item busy and gets a fresh one. The plain record takes the reused item again, so it passes
// only if the attributes are cleared first.
TEST(Output, EachRecordKeepsItsOwnTextAndAttributes) {
  auto handler = std::make_shared<NestingHandler>();
  auto previous = logra::SetOutput(handler);
  logra::Log("outer");            // the output logs another record before it reads this one
  logra::Log("attributed", "k", 1);
  logra::Log("plain");            // nothing of the records before, nor of the output's marks
  logra::SetOutput(previous);
  // The inner record comes first because the nested Emit finishes before the outer one stores its
  // text.
  std::vector<std::string> expected = {"inner|inner\n", "outer|outer\n", "attributed|attributed\n  k: 1\n",
                                       "plain|plain\n"};
  EXPECT_EQ(handler->seen_, expected);
}

TEST(Output, StandardErrorWithoutAHandler) {
  auto previous = logra::SetOutput(nullptr);
  // Without a handler the record is written straight to descriptor 2, past std::cerr, so the
  // capture has to work on the descriptor.
  testing::internal::CaptureStderr();
  logra::Log("to stderr {{n}}", "n", 1, "basename", "a2sa.log");
  std::string written = testing::internal::GetCapturedStderr();
  logra::SetOutput(previous);
  ASSERT_GT(written.size(), 2u);
  EXPECT_EQ(written.substr(0, 2), "- ");
  // The time stamp contains no colon, so the first one found ends it. With no handler to consume
  // basename, it is printed like any other attribute.
  EXPECT_EQ(written.substr(written.find(": ") + 2), "to stderr 1\n  basename: a2sa.log\n");
}

// Handlers are compared by identity. This thread keeps the output it last saw, so the record
// reaches the second handler only if each exchange makes the thread reload it.
TEST(Output, SetOutputReturnsThePreviousHandler) {
  auto first = std::make_shared<CaptureHandler>();
  auto second = std::make_shared<CaptureHandler>();
  auto original = logra::SetOutput(first);
  EXPECT_EQ(logra::SetOutput(second), first);
  logra::Log("to second");
  EXPECT_EQ(logra::SetOutput(original), second);
  EXPECT_TRUE(first->items().empty());
  EXPECT_EQ(second->items().size(), 1u);
}

}  // namespace
}  // namespace logra_test
