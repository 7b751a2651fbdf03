// The readers of request bodies: media types, URL-encoded forms and multipart forms.
#include "platform/form/cookies.h"
#include "platform/form/mediatype.h"
#include "platform/form/multipart.h"
#include "platform/form/urlform.h"
#include "platform/httpd/server.h"
#include "platform/httpd/testing/raw_client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <new>

// Every allocation of this thread counted by the size the allocator really gives, so that a
// test can compare what a parse allocated with what it said it would hold.
namespace {
// Counted per thread, so a handler that measures its own parse does not see what other threads
// allocate meanwhile. A block freed on another thread is subtracted there, so a measured span has
// to allocate and free on one thread.
thread_local std::size_t liveBytes = 0;
// The high-water mark of liveBytes. A test sets it back to liveBytes before the work it measures;
// the difference afterwards is the most that work held at once.
thread_local std::size_t peakBytes = 0;
}  // namespace

void* operator new(std::size_t n) {
  // malloc(0) may return null, which the next line would take for a lack of memory, so an empty
  // request asks for one byte.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  liveBytes += malloc_usable_size(p);
  peakBytes = std::max(peakBytes, liveBytes);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size must be read before free, while the block is still valid. It is the same figure that
  // operator new added, so a block's two entries cancel out.
  liveBytes -= malloc_usable_size(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
// The size passed in is what the caller asked for, not what the allocator gave, so it is ignored
// and the block is measured again.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace platform::form {
namespace {

using namespace std::chrono_literals;

// Prints the fields in name order, since Fields is a sorted map: "a=1&b=2&a=3" becomes "a=[1|3]
// b=[2]". A name with one empty value and a name with no values both print as "a=[]", so this text
// cannot tell them apart.
std::string show(const Fields& fields) {
  std::string out;
  for (const auto& [name, values] : fields) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}=[{}]", name, fmt::join(values, "|"));
  }
  return out;
}

struct Case {
  const char* what;
  std::string input;
  std::string fields;  // show() of the result; ignored on error
  std::string err;     // "" for success
};

TEST(UrlEncoded, Fields) {
  // The escape row shows that splitting comes before decoding: %26 and %3d turn into & and =
  // inside the value without starting a new pair, and %2B stays a plus although a bare plus is
  // read as a space.
  const Case cases[] = {
      {"pairs and repeats", "a=1&b=2&a=3", "a=[1|3] b=[2]", ""},
      {"plus is a space", "a+b=c+d", "a b=[c d]", ""},
      {"escapes", "k=%E4%B8%AD%2B%26%3d", "k=[中+&=]", ""},
      {"name without value", "help&x=", "help=[] x=[]", ""},
      {"empty pieces", "&&a=1&", "a=[1]", ""},
      {"empty name", "=v", "=[v]", ""},
      {"first = splits", "a=b=c", "a=[b=c]", ""},
      {"raw bytes pass", "a=x y;z\xff", "a=[x y;z\xff]", ""},
      {"bad hex", "a=%zz", "", "invalid URL escape \"%zz\""},
      {"cut escape", "a=1&b=%4", "", "invalid URL escape \"%4\""},
      {"lone percent", "a=%", "", "invalid URL escape \"%\""},
      {"bad escape in name", "%x1=1", "", "invalid URL escape \"%x1\""},
  };
  for (const auto& c : cases) {
    Fields out;
    auto err = parseUrlEncoded(c.input, out);
    // Success carries no text and is mapped to "", so one comparison checks both that a case fails
    // and how.
    EXPECT_EQ(err.value_or(""), c.err) << c.what;
    if (c.err.empty()) {
      EXPECT_EQ(show(out), c.fields) << c.what;
    }
  }
}

// Builds one part for the boundary "b": part("H", "1") is "--b\r\nH\r\n\r\n1\r\n". The last line
// end belongs to the delimiter that follows and not to the content, so the caller must append
// another part or "--b--".
std::string part(const std::string& headers, const std::string& content, const std::string& nl = "\r\n") {
  return "--b" + nl + headers + nl + nl + content + nl;
}

TEST(Multipart, Fields) {
  const std::string cd = "Content-Disposition: form-data; name=";
  // A delimiter is the whole boundary at the start of a line, followed by nothing but padding, a
  // line end or the closing dashes. That is why "--bc" and "--b y" remain content in one row, and
  // "--bb" does not open a form in another.
  const Case cases[] = {
      {"two values", part(cd + "a", "1") + part(cd + "\"b\"", "two\r\nlines") + "--b--\r\n", "a=[1] b=[two\r\nlines]",
       ""},
      {"preamble and epilogue", "ignored\r\n" + part(cd + "a", "1") + "--b--\r\nepilogue", "a=[1]", ""},
      {"bare line feeds", part(cd + "a", "1", "\n") + "--b--\n", "a=[1]", ""},
      {"closing boundary without line end", part(cd + "a", "1") + "--b--", "a=[1]", ""},
      {"padding after a boundary", "--b  \r\n" + cd + "a\r\n\r\n1\r\n--b--", "a=[1]", ""},
      {"empty value", part(cd + "a", "") + "--b--", "a=[]", ""},
      {"repeated name", part(cd + "a", "1") + part(cd + "a", "2") + "--b--", "a=[1|2]", ""},
      {"file part skipped", part(cd + "f; filename=\"x.bin\"\r\nContent-Type: application/octet-stream", "\x01\x02") +
                                part(cd + "a", "1") + "--b--",
       "a=[1]", ""},
      {"file part with extended name skipped", part(cd + "f; filename*=UTF-8''x", "z") + "--b--", "", ""},
      {"part without a name skipped", part("Content-Disposition: form-data", "z") + part(cd + "\"\"", "z") + "--b--",
       "", ""},
      {"part without disposition skipped", part("Content-Type: text/plain", "z") + "--b--", "", ""},
      {"other disposition skipped", part("Content-Disposition: attachment; name=a", "z") + "--b--", "", ""},
      {"header names in any case and folded", part("content-disposition: form-data;\r\n name=a", "1") + "--b--",
       "a=[1]", ""},
      {"boundary text inside content", part(cd + "a", "x\r\n--bc\r\n--b y") + "--b--", "a=[x\r\n--bc\r\n--b y]", ""},
      {"empty form", "--b--\r\n", "", ""},
      {"delimiter right after the headers", "--b\r\n" + cd + "a\r\n\r\n--b--", "a=[]", ""},
      {"no boundary line", "a=1", "", "multipart: no opening boundary line"},
      {"a longer boundary is not ours", "--bb\r\n" + cd + "a\r\n\r\n1\r\n--bb--", "",
       "multipart: no opening boundary line"},
      {"cut in the headers", "--b\r\n" + cd + "a\r\n", "", "multipart: unexpected end of part headers"},
      {"cut in the content", "--b\r\n" + cd + "a\r\n\r\n12", "",
       "multipart: unexpected end of body (no closing boundary)"},
      {"cut after a delimiter", part(cd + "a", "1") + "--b", "",
       "multipart: unexpected end of body (no closing boundary)"},
      {"header without colon", part("garbage", "1") + "--b--", "", "multipart: malformed MIME header line: garbage"},
      {"header with empty name", part(": x", "1") + "--b--", "", "multipart: malformed MIME header line: : x"},
  };
  for (const auto& c : cases) {
    Fields out;
    auto err = parseMultipart(c.input, "b", out);
    EXPECT_EQ(err.value_or(""), c.err) << c.what;
    if (c.err.empty()) {
      EXPECT_EQ(show(out), c.fields) << c.what;
    }
  }
}

TEST(Multipart, ValuesAreBoundedButFilesAreNot) {
  const std::string cd = "Content-Disposition: form-data; name=";
  // The values hold 5 + 3 = 8 bytes and the file part 100. A limit of 8 is therefore just enough
  // and 7 is one too few, which shows that the limit is inclusive and leaves the file out.
  std::string body = part(cd + "a", "12345") + part(cd + "f; filename=x", std::string(100, 'z')) + part(cd + "b", "678");
  body += "--b--";
  Fields out;
  EXPECT_FALSE(parseMultipart(body, "b", out, 8).has_value());
  Fields over;
  EXPECT_EQ(parseMultipart(body, "b", over, 7).value_or(""), "multipart: message too large");
  Fields empty;
  EXPECT_EQ(parseMultipart(body, "", empty).value_or(""), "multipart: no boundary parameter in Content-Type");
}

TEST(Multipart, HeaderLinesAreBounded) {
  // Each header line is held apart: many short lines would take far more memory than the body.
  struct HeaderCase {
    const char* what;
    std::string body;
    bool refused;
  };
  const std::string cd = "Content-Disposition: form-data; name=a";
  // Each line is a valid header with an empty value and takes four bytes of the body, so the
  // number of lines grows fast while the body stays small.
  auto lines = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "X:\r\n";
    return out;
  };
  // Each part has ten header lines, the disposition and nine short ones. 2000 parts make 20000
  // lines and are refused although no single part is large, so the bound runs over the whole
  // parse; 50 parts make 500 lines and pass.
  auto parts = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += part(cd + "\r\n" + lines(9), "1");
    return out + "--b--";
  };
  const HeaderCase cases[] = {
      {"many lines in one part", part(cd + "\r\n" + lines(20000), "1") + "--b--", true},
      {"many folded lines in one part", part(cd + "\r\n" + "X: y" + [] {
                                          std::string out;
                                          // A line that begins with a space continues the header
                                          // before it, so all 20000 belong to the one header X.
                                          // Counting finished headers alone would miss them.
                                          for (int i = 0; i < 20000; ++i) out += "\r\n z";
                                          return out;
                                        }(), "1") + "--b--",
       true},
      {"many lines over many parts", parts(2000), true},
      {"a usual form", parts(50), false},
  };
  for (const auto& c : cases) {
    Fields out;
    auto err = parseMultipart(c.body, "b", out);
    EXPECT_EQ(err.value_or(""), c.refused ? "multipart: message too large" : "") << c.what;
  }
}

TEST(MediaType, Parse) {
  struct MediaCase {
    const char* input;
    bool ok;
    std::string type;
    std::string params;
  };
  // The type and the parameter names come out in lower case while values keep theirs:
  // "Charset=UTF-8" gives "charset=UTF-8". This is also why "a=1; A=2" is refused as a repeated
  // name.
  const MediaCase cases[] = {
      {"text/plain", true, "text/plain", ""},
      {" Application/JSON ; Charset=UTF-8", true, "application/json", "charset=UTF-8"},
      {"multipart/form-data; boundary=\"a;b \\\"c\\\"\"", true, "multipart/form-data", "boundary=a;b \"c\""},
      {"form-data; name=a; filename=\"\"", true, "form-data", "filename= name=a"},
      {"text/plain;", true, "text/plain", ""},
      {"text/plain; ; a=1", true, "text/plain", "a=1"},
      {"text", true, "text", ""},
      {"", false, "", ""},
      {"text/", false, "", ""},
      {"/plain", false, "", ""},
      {"text/plain/x", false, "", ""},
      {"te xt/plain", false, "", ""},
      {"text/plain; charset", false, "", ""},
      {"text/plain; a=\"open", false, "", ""},
      {"text/plain; a=1; A=2", false, "", ""},
      {"text/plain; a=", false, "", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parseMediaType(c.input);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.input;
    // After a mismatch there may be no result to look into, and a case that should be refused has
    // nothing more to compare.
    if (!parsed || !c.ok) continue;
    EXPECT_EQ(parsed->type, c.type) << c.input;
    std::string params;
    // The parameters are visited in name order, not in the order of the input, so the expected
    // text lists filename before name.
    for (const auto& [k, v] : parsed->params) params += (params.empty() ? "" : " ") + k + "=" + v;
    EXPECT_EQ(params, c.params) << c.input;
  }
}

TEST(MediaType, RefusalsSayWhy) {
  // Each message starts with "mime: ", and the fuzz target aborts on a refusal without that
  // prefix, so a new message has to keep it.
  struct ErrorCase {
    const char* input;
    const char* error;
  } cases[] = {
      {"", "mime: no media type"},
      {"  ", "mime: no media type"},
      {"text/", "mime: invalid media type"},
      {"text/plain; charset", "mime: invalid media parameter"},
      {"text/plain; a=\"open", "mime: invalid media parameter"},
      {"text/plain; a=1; A=2", "mime: duplicate parameter name"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parseMediaType(c.input, error).has_value()) << c.input;
    EXPECT_EQ(error, c.error) << c.input;
  }
}

TEST(Multipart, FilePartsAreViewsOfTheBodyInBodyOrder) {
  const std::string cd = "Content-Disposition: form-data; name=";
  // The explicit length keeps the zero byte, at which a plain literal would end. The content
  // itself ends in a line end, so the parser must take off only the one before the delimiter and
  // keep all 5 bytes.
  std::string body = part(cd + "file2; filename=\"b.bin\"\r\nContent-Type: application/zip", std::string("\x00\x01z\r\n", 5)) +
                     part(cd + "name", "given") + part(cd + "file; filename=\"\"", "") +
                     part(cd + "doc; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf", "pdf") +
                     part(cd + "raw; filename*=plain", "r") + "--b--\r\n";
  Fields values;
  FileParts files;
  ASSERT_FALSE(parseMultipart(body, "b", values, kMaxFormMemory, &files).has_value());
  EXPECT_EQ(show(values), "name=[given]");
  // A filename parameter makes a part a file even when it is empty, as for "file". The extended
  // form is percent-decoded after its charset prefix, and a value without such a prefix, as in
  // "raw", is taken as it stands.
  struct Expected {
    const char* field;
    const char* filename;
    const char* type;
    std::string content;
  } expected[] = {
      {"file2", "b.bin", "application/zip", std::string("\x00\x01z\r\n", 5)},
      {"file", "", "", ""},
      {"doc", "报告.pdf", "", "pdf"},
      {"raw", "plain", "", "r"},
  };
  // Asserted and not merely expected, because the loop indexes both lists with the same i.
  ASSERT_EQ(files.size(), std::size(expected));
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].field, expected[i].field) << i;
    EXPECT_EQ(files[i].filename, expected[i].filename) << i;
    EXPECT_EQ(files[i].contentType, expected[i].type) << i;
    EXPECT_EQ(files[i].content, expected[i].content) << i;
    // Not a copy: the view lies inside the parsed body.
    EXPECT_TRUE(files[i].content.data() >= body.data() && files[i].content.data() <= body.data() + body.size()) << i;
  }
}

TEST(Multipart, FilesDoNotCountAgainstTheMemoryBound) {
  const std::string cd = "Content-Disposition: form-data; name=";
  // The value "12" fills the bound of 2 exactly, so counting even one byte of the file's 1000
  // would refuse the form.
  std::string body = part(cd + "a", "12") + part(cd + "f; filename=x", std::string(1000, 'z')) + "--b--";
  Fields values;
  FileParts files;
  EXPECT_FALSE(parseMultipart(body, "b", values, 2, &files).has_value());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].content.size(), 1000u);
}

// A charge that records what was taken, with an optional limit.
class RecordingCharge final : public platform::httpd::MemoryCharge {
 public:
  explicit RecordingCharge(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  bool take(std::uint64_t n) override {
    // Compares with what is left instead of adding first, since taken_ + n could wrap round.
    // taken_ never passes limit_, so the subtraction cannot wrap either. With a limit of 100 and
    // 60 taken, 41 is refused and changes nothing, while 40 is granted.
    if (n > limit_ - taken_) return false;
    taken_ += n;
    peak_ = std::max(peak_, taken_);
    return true;
  }
  void give(std::uint64_t n) override {
    EXPECT_LE(n, taken_) << "gave back more than it took";
    // After a failed expectation the amount is cut to what was taken, so that taken_ does not wrap
    // to a huge number and spoil the later checks.
    taken_ -= std::min<std::uint64_t>(n, taken_);
  }
  std::uint64_t taken() const { return taken_; }
  std::uint64_t peak() const { return peak_; }

 private:
  std::uint64_t limit_;
  std::uint64_t taken_ = 0;
  std::uint64_t peak_ = 0;
};

TEST(Multipart, WhatAParseHoldsIsTakenFromItsChargeBeforeItIsAllocated) {
  const std::string cd = "Content-Disposition: form-data; name=";
  // Joins n parts and closes the form. The index passed to the callback lets a case make its names
  // distinct, or ignore it and repeat one name.
  auto repeat = [](std::size_t n, const std::function<std::string(std::size_t)>& one) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += one(i);
    return out + "--b--";
  };
  // Each case makes a different kind of storage grow: values under one name, map entries, long
  // texts, header lines, one folded header, parameters, and the names kept for file parts. A
  // charge that forgets one of them shows up in its own row.
  struct ChargeCase {
    const char* what;
    std::string body;
  } cases[] = {
      {"many tiny values of one name", repeat(5000, [&](std::size_t) { return part(cd + "a", "1"); })},
      {"many names", repeat(5000, [&](std::size_t i) { return part(cd + "name-of-some-length-" + std::to_string(i), "v"); })},
      {"large values", repeat(8, [&](std::size_t i) { return part(cd + "v" + std::to_string(i), std::string(300000, 'x')); })},
      {"many header lines", repeat(200, [&](std::size_t) {
         return part(cd + "h\r\n" + [] {
           std::string lines;
           for (int j = 0; j < 40; ++j) lines += "X-Long-Header-Name: a value that takes the heap\r\n";
           return lines;
         }(), "1");
       })},
      {"a folded header", part(cd + "f; filler=\"" + [] {
         std::string folds;
         for (int j = 0; j < 5000; ++j) folds += "\r\n  more of it";
         return folds;
       }() + "\"", "1") + "--b--"},
      {"a disposition of many parameters", part(cd + "p" + [] {
         std::string params;
         // Numbering the parameters keeps their names distinct, so the parse has to hold all 20000
         // of them.
         for (int j = 0; j < 20000; ++j) params += ";" + std::to_string(j) + "=1";
         return params;
       }(), "1") + "--b--"},
      {"file parts", repeat(3000, [&](std::size_t i) {
         return part(cd + "file" + std::to_string(i) + "; filename*=UTF-8''%E4%B8%AD-a-long-enough-name.bin\r\n"
                     "Content-Type: application/x-something-long", "data");
       })},
  };
  for (const auto& c : cases) {
    RecordingCharge charge;
    std::size_t before = liveBytes;
    // Restarts the high-water mark at the present level. Otherwise the peak of an earlier case, or
    // of building the bodies, would be counted as this parse's.
    peakBytes = liveBytes;
    std::size_t kept = 0, peak = 0;
    {
      Fields values;
      FileParts files;
      auto err = parseMultipart(c.body, "b", values, kMaxFormMemory, &files, &charge);
      ASSERT_FALSE(err) << c.what << ": " << *err;
      // Both figures are read before the expectations below, which may allocate themselves, and
      // while values and files are alive. The peak includes what the parse used for a while; kept
      // is only what its results still occupy.
      peak = peakBytes - before;
      kept = liveBytes - before;
      EXPECT_FALSE(values.empty() && files.empty()) << c.what;
      // What is still taken after the parse must cover the live results, so giving back too much
      // at the end fails here even when the peak was right.
      EXPECT_GE(charge.taken(), kept) << c.what << ": the results hold more than is taken for them";
    }
    EXPECT_GE(charge.peak(), peak) << c.what << ": the parse allocated more than it took";
    // A sound bound, not a wild one: within a few times what was really allocated.
    EXPECT_LE(charge.peak(), 8 * peak + 4096) << c.what;
  }
}

TEST(Multipart, AChargeWithoutRoomEndsTheParseAndKeepsNothingForTheDoneParts) {
  const std::string cd = "Content-Disposition: form-data; name=";
  std::string body;
  for (int i = 0; i < 100; ++i) body += part(cd + "v" + std::to_string(i), std::string(1000, 'x'));
  body += "--b--";
  // Room for nothing, for less than one value of 1000 bytes, and for only part of the 100000 bytes
  // the values need: the refusal comes at the start, within the first part, or after some parts
  // are done.
  for (std::size_t limit : {std::size_t{0}, std::size_t{100}, std::size_t{50000}}) {
    RecordingCharge charge(limit);
    Fields values;
    EXPECT_EQ(parseMultipart(body, "b", values, kMaxFormMemory, nullptr, &charge).value_or(""), kNoMemory) << limit;
    EXPECT_LE(charge.peak(), limit) << limit;
  }
  // With room enough the same form is read whole; what the values keep stays taken, what only
  // the parse needed is given back.
  RecordingCharge charge;
  Fields values;
  ASSERT_FALSE(parseMultipart(body, "b", values, kMaxFormMemory, nullptr, &charge));
  EXPECT_EQ(values.size(), 100u);
  EXPECT_GE(charge.taken(), 100u * 1000);
  // Strictly less, so a parse that gave nothing back of its working memory would fail.
  EXPECT_LT(charge.taken(), charge.peak());
}

// Twenty multipart bodies at once against a server whose budget holds a few of them: each
// handler reads its form through the request's charge and then waits for the others, so that
// what they hold together is seen at its peak. As they come, a parse may end before the next
// bodies arrive. Held at a gate until every body was admitted or refused, every parse starts
// with the budget full of bodies, and a parse refused gives its body back only once the others
// have parsed too (or a moment passed), as on a loaded machine.
TEST(Multipart, AFloodOfFormsStaysWithinTheServersBodyBudget) {
  constexpr std::uint64_t kBudget = 24 << 20;
  constexpr int kClients = 20;
  const std::string cd = "Content-Disposition: form-data; name=";
  std::string body;
  // The two large values make 2867200 bytes; with headers and the 2000 small parts the body has
  // 2974195. Eight such bodies fit in the budget of 25165824 and leave 1372264, less than the
  // 1433600 of one large value, so a parse beside eight held bodies cannot get room for its first
  // value.
  for (int i = 0; i < 2; ++i) body += part(cd + "v" + std::to_string(i), std::string(1400 << 10, 'x'));
  for (int i = 0; i < 2000; ++i) body += part(cd + "n" + std::to_string(i), "1");
  body += "--b--";
  ASSERT_LT(body.size(), platform::httpd::kDefaultSpillAbove) << "the body is held in memory";
  // Guards that arithmetic: if the budget or the parts change so that a value fits beside the
  // admitted bodies, the gated case no longer tests what it is meant to.
  ASSERT_LT(kBudget % body.size(), std::uint64_t{1400} << 10) << "the bodies admitted leave no room for a value";

  struct FloodCase {
    const char* name;
    bool gate;  // each handler waits until every request is in a handler or refused
  } cases[] = {
      {"the bodies as they come", false},
      {"every body admitted before any parse", true},
  };
  for (const auto& c : cases) {
    std::mutex mutex;
    std::condition_variable changed;
    // These counters and the failures are shared by handlers and clients and change only under the
    // mutex. arrived rises only in the gated case. finished must rise once for each request: in
    // the handler when the form was read, otherwise in the client.
    int arrived = 0;              // requests in their handler
    int parsed = 0;               // handlers whose parse has ended
    int finished = 0;             // answered, or refused before the handler
    std::uint64_t heldNow = 0;    // what the handlers under way really hold: bodies and forms
    std::uint64_t heldPeak = 0;
    std::vector<std::string> failures;
    platform::httpd::Router router;
    router.mount("/form", [&](platform::httpd::ResponseWriter& w, platform::httpd::Request& r) {
      if (c.gate) {
        std::unique_lock lock(mutex);
        ++arrived;
        // Wakes the handlers already at the gate, as this arrival may be the last one they wait
        // for. The sum below may pass kClients, because a request that went through the gate and
        // finished is counted in both numbers.
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return arrived + finished >= kClients; });
      }
      // Measured after the gate and outside the lock: parses run side by side, and the counters of
      // this thread see only this one.
      std::size_t before = liveBytes;
      peakBytes = liveBytes;
      Fields values;
      auto err = parseMultipart(r.body, "b", values, kMaxFormMemory, nullptr, r.memory.get());
      // Uses the peak of the parse and not what is left of it, so memory needed only for a while
      // also counts against the budget.
      std::uint64_t held = r.body.size() + (peakBytes - before);
      std::unique_lock lock(mutex);
      // Counted for a failed parse as well, since a refused handler waits until every arrived one
      // has parsed.
      ++parsed;
      changed.notify_all();
      if (err) {
        if (*err != kNoMemory) failures.push_back(*err);
        // The request, and with it the body, stays alive during this wait, so its share of the
        // budget is not freed for parses still running. Without the gate arrived stays 0 and the
        // condition would hold at once, so the wait belongs to the gated case alone.
        if (c.gate) changed.wait_for(lock, 300ms, [&] { return parsed >= arrived; });
        // Sending the answer may block, and the other handlers need the mutex to go on.
        lock.unlock();
        platform::httpd::plainText(w, 503, *err);
        return;
      }
      heldNow += held;
      // Updated under the same lock as the sum, so no overlap of two handlers is missed.
      heldPeak = std::max(heldPeak, heldNow);
      // Held until every other request has been answered or refused (bounded: a lost request
      // fails the test below instead of hanging it).
      ++finished;
      changed.notify_all();
      // The values and the body live through this wait, so the forms that succeeded are held
      // together. Only then is the share taken off, which makes heldPeak the sum over overlapping
      // handlers and not the largest single one.
      changed.wait_for(lock, 10s, [&] { return finished >= kClients; });
      heldNow -= held;
      w.write(std::to_string(values.size()));
    });
    platform::httpd::ServerOptions options;
    options.bodyMemory = kBudget;
    options.errorLog = [](const std::string&) {};
    platform::httpd::Server server(router, options);
    // Port 0 lets the system choose a free one; the clients ask the server for it.
    server.listen(0, "127.0.0.1");
    server.start();

    std::vector<std::thread> clients;
    // Atomic because the clients raise them without holding the mutex.
    std::atomic<int> answered{0}, refused{0};
    for (int i = 0; i < kClients; ++i) {
      // The threads refer to locals of this pass of the loop, so they must all be joined before it
      // ends.
      clients.emplace_back([&] {
        std::optional<platform::httpd::testing::RawResponse> reply;
        try {
          platform::httpd::testing::RawClient client("127.0.0.1", server.port());
          if (client.send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)) {
            reply = client.read(20s);
          }
        } catch (const std::exception&) {
        }
        if (reply && reply->status == 200) {
          ++answered;
          // Counting it here again would bring finished to kClients too early and let waiting
          // handlers drop their forms before the peak is reached.
          return;  // counted by its handler
        }
        if (reply && reply->status == 503) ++refused;
        // Any other outcome, a lost connection included, is counted here, or the handlers would
        // wait out their full ten seconds. The change is made under the lock so that a handler
        // about to wait cannot miss it.
        std::lock_guard lock(mutex);
        ++finished;
        changed.notify_all();
      });
    }
    for (auto& client : clients) client.join();
    server.stop();
    // The message is built only when the expectation fails, so front() is not reached on an empty
    // list.
    EXPECT_TRUE(failures.empty()) << c.name << ": " << failures.front();
    // A request that got neither 200 nor 503 shows up here as a missing one.
    EXPECT_EQ(answered + refused, kClients) << c.name;
    EXPECT_GE(answered, 1) << c.name << ": some forms fit";
    EXPECT_GE(refused, 1) << c.name << ": not all of them fit";
    EXPECT_GT(heldPeak, 0u) << c.name;
    EXPECT_LE(heldPeak, kBudget) << c.name << ": the bodies and forms held at once passed the budget";
  }
}

TEST(Cookies, Fields) {
  struct CookieCase {
    const char* what;
    // Each text becomes a header field of its own, so a case with two of them checks that a later
    // field also replaces a name from an earlier one.
    std::vector<std::string> headers;
    std::string fields;
  };
  // In the row with bad values, b is cut at the semicolon and left with a single quote. Quotes
  // come off only in pairs, so the stray one makes the value invalid, and c after it is still
  // read.
  const CookieCase cases[] = {
      {"pairs", {"a=1; b=2"}, "a=[1] b=[2]"},
      {"later replaces earlier", {"a=1; a=2", "a=3"}, "a=[3]"},
      {"quoted value", {"a=\"x y\""}, "a=[x y]"},
      {"no spaces needed", {"a=1;b=2;"}, "a=[1] b=[2]"},
      {"empty value", {"a="}, "a=[]"},
      {"bad name skipped", {"a b=1; c=2", "=3"}, "c=[2]"},
      {"bad value skipped", {"a=x\\y; b=\"q; c=ok"}, "c=[ok]"},
      {"value keeps escapes", {"a=%41"}, "a=[%41]"},
  };
  for (const auto& c : cases) {
    platform::httpd::Headers headers;
    // The lower-case name checks that the field is found in any case. The unrelated field added
    // after the loop would show up as z=[1] if names were not compared at all.
    for (const auto& h : c.headers) headers.add("cookie", h);
    headers.add("X-Other", "z=1");
    Fields out;
    readCookies(headers, out);
    EXPECT_EQ(show(out), c.fields) << c.what;
  }
}

}  // namespace
}  // namespace platform::form
