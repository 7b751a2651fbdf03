// Uploads through the running binary: "/api/upload" with the access token in `t`, files landing
// in the store exactly as sent, refusals that leave the store alone, and a large chunk that
// passes without the service holding it in memory.
#include "tests/harness/trov_process.h"

#include "fileway/testing/client.h"
#include "platform/crypto/digest.h"
#include "platform/encoding/hex.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>

namespace {

namespace bb = trov::blackbox;
namespace fs = std::filesystem;
using fileway::testing::FormPart;

// Equals the 1048576 given as `limit` in the suite's upload_cfg. The two must change together,
// since the cases around the limit take their body sizes from this constant.
constexpr std::int64_t kLimit = 1 << 20;

using fileway::testing::Envelope;
using fileway::testing::md5hex;
using fileway::testing::slurp;

Envelope parse(const std::string& body) { return fileway::testing::parseEnvelope(body); }

// Collected into a set so that two snapshots compare equal whatever order the directory is read
// in. Only the direct entries of `dir` are listed.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// One service process and one token serve every test of the suite, so files stored by one test are
// still there for the next. Tests therefore use file names of their own, or compare with a
// snapshot taken at their start.
class Uploads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trov_ = std::make_unique<bb::TrovProcess>(
        bb::Config().set("upload_cfg", "{queue: upload/queue, store: upload/store, limit: 1048576, cors: false}"));
    // Without a ready service the token stays empty; SetUp then fails each test before its body
    // runs.
    if (trov_->ready()) token_ = trov_->signIn(4242, 0, "uploader");
  }
  static void TearDownTestSuite() {
    // The guard covers a set-up that threw before the process object existed. A clean exit of the
    // service is part of what the suite checks.
    if (trov_) {
      EXPECT_EQ(trov_->stop(), 0);
    }
    trov_.reset();
  }
  void SetUp() override { ASSERT_TRUE(trov_->ready()); }

  // Sends one request and returns the parsed envelope. The HTTP status is expected to be 200 even
  // for a refusal, because the outcome travels in the envelope's `code`; answers with another HTTP
  // status must go through `trov_->call` directly. An empty `type` adds no Content-Type header.
  static Envelope send(const std::string& query, const std::string& body, const std::string& type = "application/octet-stream",
                       const std::string& method = "POST") {
    platform::httpc::Headers headers;
    if (!type.empty()) headers.add("Content-Type", type);
    SCOPED_TRACE(query);
    auto reply = trov_->call(method, "/api/upload?" + query, body, headers, std::chrono::seconds(60));
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    return parse(reply.body);
  }
  static std::string t() { return "t=" + token_; }
  static fs::path store() { return trov_->store(); }
  static fs::path queue() { return trov_->dir() / "upload" / "queue"; }

  static std::unique_ptr<bb::TrovProcess> trov_;
  static std::string token_;
};

std::unique_ptr<bb::TrovProcess> Uploads::trov_;
std::string Uploads::token_;

TEST_F(Uploads, FilesLandExactlyAsSent) {
  // The explicit length is needed because the first byte is NUL, at which a plain C string would
  // end. It is also the number sent as `size`.
  std::string binary("\x00\xff\r\n<&>\x7f" "发货", 12);
  auto e = send(t() + "&name=one.bin&size=12&md5=" + md5hex(binary), binary);
  EXPECT_EQ(e.code, 200);
  EXPECT_EQ(e.mesg, "file uploaded successfully");
  EXPECT_EQ(slurp(store() / "one.bin"), binary);

  // The chunks differ in length (2, 2 and 3 bytes) and the first ends in NUL, so a wrong offset or
  // a text-style copy would show in the 7 joined bytes.
  const std::string chunks[] = {std::string("A\0", 2), "BB", "CCC"};
  struct Case {
    const char* name;
    std::vector<int> order;
  } cases[] = {{"1-2-3", {1, 2, 3}}, {"3-1-2", {3, 1, 2}}};
  // The order 3-1-2 shows that chunks are joined by `idx` and not by arrival: both orders must
  // give the same file.
  for (const auto& c : cases) {
    std::string file = std::string("chunked-") + c.name + ".bin";
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      int idx = c.order[i];
      // `idx` counts from 1 while the array counts from 0.
      e = send(t() + "&cnt=3&idx=" + std::to_string(idx) + "&name=" + file, chunks[idx - 1]);
      // Only the chunk that completes the set answers 200. For 3-1-2 the codes are 100, 100 and
      // 200.
      EXPECT_EQ(e.code, i + 1 == c.order.size() ? 200 : 100) << c.name << " " << i;
    }
    EXPECT_EQ(slurp(store() / file), std::string("A\0BBCCC", 7)) << c.name;
  }
  // An `idx` beyond `cnt` is not refused: the upload stays open and `data` names chunk 1 as the
  // one awaited. This upload is never finished, which matters for the queue check at the end.
  e = send(t() + "&cnt=2&idx=5&name=past.bin", "x");
  EXPECT_EQ(e.code, 100);
  EXPECT_EQ(e.data, "1");

  // The second file shows that `name2` wins over the file name in its own part: the content "two"
  // must land in f2.txt, not in "ignored". Several files in one request answer 207, with one
  // result per file in `data`.
  auto reply = fileway::testing::postForm(trov_->url("/api/upload?" + t()),
                                          {{"file", "one", "f1.txt"}, {"file2", "two", "ignored"}, {"name2", "f2.txt"},
                                           {"file3", "three", "f3.txt"}});
  EXPECT_EQ(reply.status, 200);
  e = parse(reply.body);
  EXPECT_EQ(e.code, 207);
  EXPECT_EQ(e.data, "0,0,0");
  EXPECT_EQ(slurp(store() / "f2.txt"), "two");
  EXPECT_EQ(slurp(store() / "f3.txt"), "three");
  // The folder of the token went with the last finished upload; the name of a token never
  // shows in the queue.
  for (const auto& name : namesIn(queue())) EXPECT_EQ(name.find(token_), std::string::npos);
  // The folder is looked for under the hexadecimal SHA-256 of the token. It must be gone although
  // past.bin still lacked chunks when the form upload finished.
  EXPECT_FALSE(fs::exists(queue() / platform::encoding::hexEncode(platform::crypto::sha256(token_))));
}

TEST_F(Uploads, StatusQueries) {
  // Prepares one finished file and one with a gap, chunks 1 and 3 of 3, for the queries below.
  send(t() + "&name=known.bin", "known");
  send(t() + "&cnt=3&idx=1&name=half.bin", "1");
  send(t() + "&cnt=3&idx=3&name=half.bin", "3");
  // For half.bin `data` must name the gap, chunk 2, although chunk 3 is already there. The two md5
  // rows ask about the same stored file, so only the digest decides between 400 and 200.
  struct Case {
    std::string query;
    long code;
    const char* data;
    const char* mesg;
  } cases[] = {
      {"&cnt=3&name=half.bin", 100, "2", "awaiting next chunk"},
      {"&name=never.bin", 404, "", "file not found"},
      {"&name=known.bin&md5=" + md5hex("other"), 400, "", "file md5 mismatch"},
      {"&name=known.bin&md5=" + md5hex("known"), 200, "", "file uploaded successfully"},
  };
  for (const auto& c : cases) {
    auto e = send(t() + c.query, {}, "text/plain", "GET");
    EXPECT_EQ(e.code, c.code) << c.query;
    EXPECT_EQ(e.data, c.data) << c.query;
    EXPECT_EQ(e.mesg, c.mesg) << c.query;
  }
}

TEST_F(Uploads, RefusalsLeaveTheStoreAsItWas) {
  // The store is shared with the other tests, so it is compared with this snapshot and not with an
  // empty directory.
  auto before = namesIn(store());
  // The third row has both a bad name and a bad token and expects the name's error, so the name
  // must be checked before the token. Every row expects an empty `data`, and none may leave x.bin
  // behind.
  struct Case {
    const char* name;
    std::string query;
    std::string body;
    std::string type;
    long code;
    std::string mesg;
  } cases[] = {
      {"no token", "name=x.bin", "abc", "application/octet-stream", 403, "HTTP/401 无有效访问令牌"},
      {"a token that is none", "t=0123456789abcdef&name=x.bin", "abc", "application/octet-stream", 403,
       "HTTP/401 无有效访问令牌"},
      {"a bad name with a bad token", "t=nope&name=../x", "abc", "application/octet-stream", 400,
       "invalid file name '../x'"},
      {"a/b", t() + "&name=a/b", "abc", "application/octet-stream", 400, "invalid file name 'a/b'"},
      {"size mismatch", t() + "&name=x.bin&size=2", "abc", "application/octet-stream", 400, "size mismatch"},
      {"md5 mismatch", t() + "&name=x.bin&md5=" + md5hex("abd"), "abc", "application/octet-stream", 400, "md5 mismatch"},
      {"empty upload", t() + "&name=x.bin", "", "application/octet-stream", 400, "empty upload"},
      {"limit + 1", t() + "&name=x.bin", std::string(kLimit + 1, 'x'), "application/octet-stream", 413, "file too large"},
      {"no content type", t() + "&name=x.bin", "abc", "", 400, "mime: no media type"},
      {"cnt 0", t() + "&name=x.bin&cnt=0", "abc", "application/octet-stream", 400, "'cnt' must be positive, given '0'"},
      {"cnt abc", t() + "&name=x.bin&cnt=abc", "abc", "application/octet-stream", 400, "not a valid integer"},
  };
  for (const auto& c : cases) {
    auto e = send(c.query, c.body, c.type);
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.mesg, c.mesg) << c.name;
    EXPECT_EQ(e.data, "") << c.name;
  }
  // Posted as a form because `send` carries a single raw body. With `cnt=2` the two parts could be
  // mistaken for two chunks, so the request as a whole is refused.
  auto two = fileway::testing::postForm(trov_->url("/api/upload?cnt=2&" + t()),
                                        {{"file1", "a", "a.bin"}, {"file2", "b", "b.bin"}});
  EXPECT_EQ(parse(two.body).mesg, "chunked transfer not possible for multiple files");
  // Has to come before limit.bin is uploaded below, which adds a name to the store.
  EXPECT_EQ(namesIn(store()), before);
  // The refused token's stack is in the log, the token is not. Waited for by the record's own
  // text: the service's background tasks may log stacks of their own first.
  std::string log = trov_->logWith("/api/upload");
  std::size_t at = log.find("/api/upload");
  ASSERT_NE(at, std::string::npos) << log;
  // Cuts out the one record that mentions the path: from the last "\n- " before it to the next one
  // after it. The first record of a log has no newline in front, hence the fallback to 0, and the
  // last one runs to the end of the text.
  std::size_t from = log.rfind("\n- ", at), to = log.find("\n- ", at);
  if (from == std::string::npos) from = 0;
  std::string record = log.substr(from, to == std::string::npos ? std::string::npos : to - from);
  EXPECT_NE(record.find("callstack"), std::string::npos) << record;
  // Searched in the whole log text, not just in the cut-out record.
  EXPECT_EQ(log.find("0123456789abcdef"), std::string::npos);

  // A file of the limit fits; a body past the limit and 1 MiB more is not even read.
  EXPECT_EQ(send(t() + "&name=limit.bin", std::string(kLimit, 'L')).code, 200);
  platform::httpc::Headers octets;
  octets.add("Content-Type", "application/octet-stream");
  // The body is 2 MiB and one byte, 2097153 bytes. Here the HTTP status itself is 413, unlike the
  // "limit + 1" row, where 413 is only the envelope's code; `send` would report that as a failure.
  auto huge = trov_->call("POST", "/api/upload?" + t() + "&name=huge.bin", std::string(kLimit + (1 << 20) + 1, 'h'),
                          octets);
  EXPECT_EQ(huge.status, 413);
  EXPECT_FALSE(fs::exists(store() / "huge.bin"));
}

// No token is sent, and the suite's configuration says `cors: false`; the headers are expected all
// the same.
TEST_F(Uploads, OptionsAnswersTheCrossOriginHeaders) {
  auto reply = trov_->call("OPTIONS", "/api/upload");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.headers.get("Access-Control-Allow-Origin"), "*") << "cors is on whatever the file says";
  EXPECT_EQ(reply.headers.get("Access-Control-Allow-Methods"), "DELETE, POST, GET, OPTIONS");
}

// The peak resident memory of `pid` since the last reset, in bytes.
std::uint64_t peakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmHWM:    5120 kB". Skipping the 6 characters of the label leaves the
    // number, whose leading blanks and trailing unit `stoull` passes over; 5120 kB gives 5242880
    // bytes. Without such a line the result is 0.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Writing 5 to clear_refs makes Linux set the peak back to the current resident size, so a later
// VmHWM covers only what followed.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Runs a service of its own because the suite's limit of 1 MiB is too small; 314572800 bytes are
// 300 MiB, enough for a single chunk of 200 MiB.
TEST(LargeUploads, A200MiBChunkPassesWithoutGrowingTheService) {
  constexpr std::uint64_t kSize = std::uint64_t{200} << 20;
  bb::TrovProcess trov(bb::Config().set("upload_cfg", "{queue: upload/queue, store: upload/store, limit: 314572800}"));
  ASSERT_TRUE(trov.ready());
  std::string token = trov.signIn(4343, 0, "large");
  fs::path source = trov.dir() / "source.bin";
  {
    // The inner scope closes the stream, so all the data is written out before the file is opened
    // for reading.
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t i = 0; i < kSize / block.size(); ++i) {
      // Numbers the blocks 0 to 199 in their first byte, so that no two are alike.
      block[0] = static_cast<char>(i);
      out << block;
    }
  }
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Once the start-up's records are logged, one small upload primes the service's allocator,
  // and the measure starts from a fresh peak.
  ASSERT_TRUE(trov.startupLogged());
  platform::httpc::Headers headers;
  headers.add("Content-Type", "application/octet-stream");
  trov.call("POST", "/api/upload?t=" + token + "&name=small.bin", "small", headers);
  // Read before the reset, so `base` is the highest use since the start, small upload included,
  // while `peak` below counts from the reset on.
  std::uint64_t base = peakMemory(trov.pid());
  resetPeak(trov.pid());
  platform::httpc::Transfer transfer;
  // The body is streamed from the descriptor, so the test does not load the 200 MiB either.
  transfer.uploadFd = fd;
  transfer.uploadSize = kSize;
  auto reply = platform::httpc::stream("POST", trov.url("/api/upload?t=" + token + "&name=large.bin&size=" +
                                                        std::to_string(kSize)),
                                       headers, transfer);
  ::close(fd);
  // Must be read while the service still runs, since its /proc entry goes away with the process.
  std::uint64_t peak = peakMemory(trov.pid());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(parse(reply.body).code, 200) << reply.body;
  EXPECT_EQ(fs::file_size(trov.store() / "large.bin"), kSize);
  // The service's background tasks allocate too; a chunk held in memory would add 200 MiB.
  EXPECT_LT(peak, base + (std::uint64_t{32} << 20)) << "resident memory grew from " << base << " to " << peak;
  EXPECT_EQ(trov.stop(), 0);
}

}  // namespace
