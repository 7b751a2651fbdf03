/*
 * Checks the gzip reply writer at two levels: directly over a recorder that freezes the header
 * when the status goes out, and through a loopback server with real requests. Bodies are unpacked
 * again and compared with the generated text, so a cut or mixed stream shows as a mismatch. The
 * compressor pool is process-wide and keeps what earlier tests left in it, which is why the reuse
 * test first warms it and mostly compares differences between counts.
 */
#include "restle/httpgzip.h"

#include "restle/exception.h"
#include "restle/internal/compressor.h"
#include "restle/testing/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace restle {
namespace {

using restle::testing::gunzip;
using restle::testing::headers;
using restle::testing::LoopbackServer;

// Keeps what a handler writes, as the server's writer would before sending it.
class RecordingWriter : public platform::httpd::ResponseWriter {
 public:
  platform::httpd::Headers& header() override { return header_; }
  void writeHeader(int status) override {
    // Only the first status counts. Copying the header here lets a test tell whether
    // "Content-Length" was removed before the header went out or only afterwards.
    if (status_ == 0) {
      status_ = status;
      sent_ = header_;
    }
  }
  void write(std::string_view data) override {
    if (status_ == 0) writeHeader(200);
    body += data;
    ++writes;
  }
  bool headerWritten() const override { return status_ != 0; }

  int status() const { return status_; }
  const platform::httpd::Headers& sent() const { return sent_; }
  std::string body;
  // Counts calls, empty ones included, which `body` alone could not show.
  int writes = 0;

 private:
  platform::httpd::Headers header_, sent_;
  int status_ = 0;
};

// Lets `count` threads meet; a thread that waited (generously) in vain goes on, so that a failing
// request cannot hang the test.
class Meeting {
 public:
  explicit Meeting(int count) : left_(count) {}
  void arriveAndWait() {
    std::unique_lock lock(mutex_);
    // With a count of 4, the first three arrivals wait and the fourth brings `left_` to 0 and
    // wakes them; later arrivals pass straight through.
    if (--left_ <= 0) {
      all_.notify_all();
      return;
    }
    all_.wait_for(lock, std::chrono::seconds(30), [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int left_;
};

// A body that compresses well but not to nothing, distinct per `seed`.
std::string sampleBody(int seed, std::size_t size) {
  std::string body;
  // Whole lines are added, so the result may exceed `size`: seed 1 gives 13 bytes for the first
  // line, and a size of 20 yields 26. Equal arguments give equal text, so tests rebuild the
  // expected body instead of keeping it.
  for (std::size_t i = 0; body.size() < size; ++i) body += "line " + std::to_string(seed) + "." + std::to_string(i) + " <&>\n";
  return body;
}

TEST(EnableGZIP, CompressesOnlyAGetThatAsksForGzip) {
  LoopbackServer server;
  const std::string body = sampleBody(1, 100000);
  server.router().mount("/gz", [&](platform::httpd::ResponseWriter& w, platform::httpd::Request& r) {
    auto gz = EnableGZIP(w, r);
    platform::httpd::ResponseWriter& out = gz ? *gz : w;
    out.header().set("Content-Type", "text/plain; charset=utf-8");
    // Two writes of unequal size must still join into one stream.
    out.write(body.substr(0, 10));
    out.write(body.substr(10));
    if (gz) gz->Close();
  });
  // The cases pin down an exact method match and a plain, case-sensitive substring search:
  // "x-gzip;q=0.5" counts because "gzip" occurs in it, while "GZIP" does not.
  struct Case {
    const char* name;
    const char* method;
    const char* acceptEncoding;  // null: no header
    bool compressed;
  } cases[] = {
      {"gzip, deflate on GET", "GET", "gzip, deflate", true},
      {"gzip alone", "GET", "gzip", true},
      {"gzip inside another word", "GET", "deflate, x-gzip;q=0.5", true},
      {"POST", "POST", "gzip, deflate", false},
      {"lower-case get", "get", "gzip", false},
      {"capitals", "GET", "GZIP, DEFLATE", false},
      {"deflate only", "GET", "deflate", false},
      {"no header", "GET", nullptr, false},
  };
  for (const auto& c : cases) {
    platform::httpc::Headers h;
    if (c.acceptEncoding) h.add("Accept-Encoding", c.acceptEncoding);
    auto reply = server.call(c.method, "/gz", h, c.method == std::string("POST") ? "x=1" : "");
    ASSERT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    if (c.compressed) {
      EXPECT_EQ(reply.headers.get("Content-Encoding"), "gzip") << c.name;
      // The size bound shows that the body really shrank, to under about 25000 bytes from 100000,
      // and was not merely labelled as gzip.
      EXPECT_LT(reply.body.size(), body.size() / 4) << c.name;
      EXPECT_EQ(gunzip(reply.body), body) << c.name;
    } else {
      EXPECT_FALSE(reply.headers.has("Content-Encoding")) << c.name;
      EXPECT_EQ(reply.body, body) << c.name;
    }
  }
}

TEST(gzipResponseWriter, DropsContentLengthAndPassesTheStatusOn) {
  RecordingWriter w;
  {
    gzipResponseWriter gz(w);
    // Both headers land in `w` itself, since header() passes through; the removal happens later,
    // inside writeHeader().
    gz.header().set("Content-Length", "12");
    gz.header().set("X-Kept", "1");
    gz.writeHeader(404);
    gz.write("not found!");
    gz.Close();
  }
  EXPECT_EQ(w.status(), 404);
  EXPECT_FALSE(w.sent().has("Content-Length"));
  EXPECT_EQ(w.sent().get("X-Kept"), "1");
  EXPECT_EQ(gunzip(w.body), "not found!");
}

TEST(gzipResponseWriter, ImplicitStatusAlsoDropsContentLength) {
  RecordingWriter w;
  gzipResponseWriter gz(w);
  gz.header().set("Content-Length", "3");
  // No status was given, so write() calls the gzip writer's own writeHeader(200). Leaving that to
  // the recorder would send the length 3 with a longer compressed body.
  gz.write("abc");
  gz.Close();
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.sent().has("Content-Length"));
  EXPECT_EQ(gunzip(w.body), "abc");
}

TEST(gzipResponseWriter, EmptyWritesGoStraightToTheUnderlyingWriter) {
  RecordingWriter w;
  gzipResponseWriter gz(w);
  gz.write("");
  EXPECT_EQ(w.writes, 1);
  EXPECT_TRUE(w.headerWritten());
  EXPECT_EQ(w.body, "");
  gz.Close();
  EXPECT_EQ(gunzip(w.body), "");  // a whole, empty stream
}

TEST(gzipResponseWriter, CloseEndsTheStreamOnce) {
  RecordingWriter w;
  gzipResponseWriter gz(w);
  gz.write("once");
  gz.Close();
  // The copy is taken after the first Close(), so a second trailer would show as a difference.
  std::string closed = w.body;
  gz.Close();
  EXPECT_EQ(w.body, closed);
  // The text must be non-empty to raise, as an empty write never reaches the check for a closed
  // writer. Raising comes before any output, so the stream below still unpacks.
  EXPECT_THROW(gz.write("more"), restle::exception);
  EXPECT_EQ(gunzip(w.body), "once");
}

TEST(gzipResponseWriter, CompressorsAreReusedAndNeverSharedWhileTaken) {
  {
    // Warm the pool so that the counts below are about reuse only.
    RecordingWriter w;
    gzipResponseWriter gz(w);
    gz.write("warm");
    gz.Close();
  }
  std::size_t made = internal::compressorsMade();
  // Each round takes the compressor that the round before gave back, so the number made must stand
  // still.
  for (int i = 0; i < 20; ++i) {
    RecordingWriter w;
    gzipResponseWriter gz(w);
    gz.write(sampleBody(i, 1000));
    gz.Close();
    EXPECT_EQ(gunzip(w.body), sampleBody(i, 1000)) << i;
  }
  EXPECT_EQ(internal::compressorsMade(), made) << "sequential replies made new compressors";

  // A writer dropped without Close (its reply failed) leaves no half stream for the next one.
  {
    RecordingWriter w;
    gzipResponseWriter gz(w);
    gz.write(sampleBody(99, 50000));
  }
  RecordingWriter after;
  {
    // The pool lends the compressor returned last, so this writer gets the very one dropped in
    // mid-stream above.
    gzipResponseWriter gz(after);
    gz.write("fresh");
    gz.Close();
  }
  EXPECT_EQ(gunzip(after.body), "fresh");

  // Three writers alive at once hold three compressors.
  std::size_t pooled = internal::compressorsPooled();
  made = internal::compressorsMade();
  {
    RecordingWriter a, b, c;
    gzipResponseWriter ga(a), gb(b), gc(c);
    // With 1 pooled beforehand, three writers take it and make 2 more: 0 + 3 == 1 + 2. Adding on
    // both sides keeps the unsigned counts from going below zero.
    EXPECT_EQ(internal::compressorsPooled() + 3, pooled + (internal::compressorsMade() - made));
  }
  EXPECT_EQ(internal::compressorsPooled(), pooled + (internal::compressorsMade() - made));

  // A burst leaves a bounded pool behind.
  {
    // `writers` is declared before `burst`, so the gzip writers go first and their references stay
    // valid. All 100 compressors come back through destructors, and those beyond the limit of 64
    // are freed.
    std::vector<RecordingWriter> writers(100);
    std::vector<std::unique_ptr<gzipResponseWriter>> burst;
    for (auto& w : writers) burst.push_back(std::make_unique<gzipResponseWriter>(w));
  }
  EXPECT_GT(internal::compressorsPooled(), 0u);
  EXPECT_LE(internal::compressorsPooled(), 64u);
}

TEST(EnableGZIP, ConcurrentRequestsWriteIntoTheirOwnStreams) {
  LoopbackServer server;
  constexpr int kRequests = 4;
  Meeting halfway(kRequests);
  server.router().mount("/gz/", [&](platform::httpd::ResponseWriter& w, platform::httpd::Request& r) {
    auto gz = EnableGZIP(w, r);
    if (!gz) {
      // A request that was not compressed still arrives, or the others would wait out the full
      // timeout.
      halfway.arriveAndWait();
      return;
    }
    int seed = std::stoi(r.path.substr(4));
    std::string body = sampleBody(seed, 200000);
    gz->write(body.substr(0, body.size() / 2));
    // Every request is now in the middle of its stream.
    halfway.arriveAndWait();
    gz->write(body.substr(body.size() / 2));
    gz->Close();
  });
  // Sized before the threads start: each client writes only its own element, so no lock is needed,
  // and join() comes before the reading.
  std::vector<std::string> bodies(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      auto reply = server.call("GET", "/gz/" + std::to_string(i), headers({{"Accept-Encoding", "gzip, deflate"}}));
      bodies[i] = reply.body;
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kRequests; ++i) {
    std::string plain;
    EXPECT_NO_THROW(plain = gunzip(bodies[i])) << i;
    EXPECT_EQ(plain, sampleBody(i, 200000)) << i;
  }
}

}  // namespace
}  // namespace restle
