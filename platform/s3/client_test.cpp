// The S3 client: what goes on the wire (against a recording server on loopback, signatures
// checked against the signer), how endpoints and keys become URLs, and the four calls against
// the object-store emulator of scripts/services.
#include "platform/s3/client.h"

#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"
#include "platform/httpc/client.h"
#include "platform/httpd/server.h"

#include <boost/url/pct_string_view.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace {

using platform::httpd::Request;
using platform::httpd::ResponseWriter;

// 2013-05-24 00:00:00 UTC, which the wire tests expect to see as "20130524T000000Z".
std::chrono::system_clock::time_point exampleTime() { return std::chrono::system_clock::from_time_t(1369353600); }

// An unlinked temporary file holding `content`; closed with the object.
class ContentFile {
 public:
  // The name is unlinked at once, so the descriptor alone keeps the file alive and nothing stays
  // behind after a crash. Writing leaves the file offset at the end, so an upload must start from
  // offset 0 by itself, as put() promises.
  explicit ContentFile(const std::string& content) {
    char path[] = "/tmp/s3-body-XXXXXX";
    // mkstemp writes the chosen name into its argument, so `path` has to be a writable array.
    fd_ = ::mkstemp(path);
    ::unlink(path);
    if (fd_ < 0 || ::write(fd_, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      throw std::runtime_error("cannot write a temporary file");
    }
  }
  ~ContentFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A store on loopback that records each request and answers with a canned status and body.
class RecordingStore {
 public:
  RecordingStore() {
    router_.mount("/", [this](ResponseWriter& w, Request& r) {
      // The handler runs beside the test's thread, which calls answer() and last(), so the record
      // and the canned answer share one lock. The request is recorded before the answer is
      // written, so it is there once the client call returns.
      std::lock_guard lock(mutex_);
      seen_.push_back(r);
      seen_.back().body = std::string(r.body.view());
      w.writeHeader(status_);
      w.write(answer_);
    });
    platform::httpd::ServerOptions options;
    options.errorLog = [](const std::string&) {};
    server_ = std::make_unique<platform::httpd::Server>(router_, options);
    // Port 0 lets the system pick a free port, which endpoint() then reads back from the server.
    server_->listen(0, "127.0.0.1");
    server_->start();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // Stays in force for all later requests until it is called again.
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    answer_ = std::move(body);
  }
  // Needs at least one recorded request, since back() on an empty vector is undefined.
  Request last() {
    std::lock_guard lock(mutex_);
    return seen_.back();
  }

 private:
  platform::httpd::Router router_;
  std::unique_ptr<platform::httpd::Server> server_;
  std::mutex mutex_;
  std::vector<Request> seen_;
  int status_ = 200;
  std::string answer_;
};

// The fixed clock makes signatures repeatable, so resigned() can compute the same value from the
// received request.
platform::s3::Config configFor(const std::string& endpoint) {
  return {.accessKey = "AK", .secret = "SK", .endpoint = endpoint, .region = "us-east-1", .clock = exampleTime};
}

std::string unescape(std::string_view text) {
  return boost::urls::make_pct_string_view(text)->decode();
}

// The Authorization the signer gives for what the store received, with the signed headers of
// `names`.
std::string resigned(const Request& r, const std::vector<std::string>& names) {
  platform::s3::Signed s;
  s.method = r.method;
  // Without a "?" find() gives npos and substr() keeps the whole target.
  s.path = r.target.substr(0, r.target.find('?'));
  for (const auto& name : names) s.headers.emplace_back(name, r.headers.get(name));
  s.payloadHash = r.headers.get("x-amz-content-sha256");
  if (!r.rawQuery.empty()) {
    std::string_view rest = r.rawQuery;
    // Splits the raw query at each "&" and decodes both halves, because the signer is given
    // unescaped pairs: "max-keys=1&prefix=sku%2F1" becomes ("max-keys", "1") and ("prefix",
    // "sku/1").
    while (!rest.empty()) {
      auto amp = rest.find('&');
      auto piece = rest.substr(0, amp);
      auto eq = piece.find('=');
      s.query.emplace_back(unescape(piece.substr(0, eq)), unescape(piece.substr(eq + 1)));
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
  }
  return platform::s3::authorization({"AK", "SK"}, "us-east-1", exampleTime(), s);
}

// The time zone is set eight hours ahead of UTC, so a date formatted in local time would show as
// 080000 rather than 000000.
TEST(S3Wire, APutCarriesTheBodyTheAclAndASignatureOfWhatWasSent) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  RecordingStore store;
  platform::s3::Client client(configFor(store.endpoint()));
  std::string content = "framed bytes";
  ContentFile body(content);
  std::string hash = platform::encoding::hexEncode(platform::crypto::sha256(content));
  client.put("trov", "order/发货 1+2.xlsx", body.fd(), content.size(), hash);
  Request r = store.last();
  EXPECT_EQ(r.method, "PUT");
  // Each UTF-8 byte of the key is escaped, the space becomes %20 and the plus %2B, while the
  // slashes stay literal.
  EXPECT_EQ(r.target, "/trov/order/%E5%8F%91%E8%B4%A7%201%2B2.xlsx");
  EXPECT_EQ(r.body, content);
  EXPECT_EQ(r.headers.get("x-amz-acl"), "private");
  EXPECT_EQ(r.headers.get("x-amz-content-sha256"), hash);
  EXPECT_EQ(r.headers.get("x-amz-date"), "20130524T000000Z");
  EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(content.size()));
  // Signing again what the store received proves that nothing covered by the signature changed
  // between signing and sending.
  EXPECT_EQ(r.headers.get("Authorization"), resigned(r, {"host", "x-amz-acl", "x-amz-content-sha256", "x-amz-date"}));
  // The trailing comma closes the list, so an additional signed header such as Content-Type would
  // fail the check.
  EXPECT_NE(r.headers.get("Authorization").find("SignedHeaders=host;x-amz-acl;x-amz-content-sha256;x-amz-date,"),
            std::string::npos);
}

// Covers a request with a query and one without, as both must be signed with the hash of an empty
// body.
TEST(S3Wire, OtherCallsSignTheEmptyBody) {
  RecordingStore store;
  platform::s3::Client client(configFor(store.endpoint()));
  store.answer(200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
  client.list("trov", "sku/1", "", 1);
  Request list = store.last();
  // The empty marker is left out of the query altogether.
  EXPECT_EQ(list.target, "/trov?max-keys=1&prefix=sku%2F1");
  store.answer(204, "");
  client.remove("trov", "sku/1/a.pdf");
  Request remove = store.last();
  EXPECT_EQ(remove.method, "DELETE");
  for (const Request& r : {list, remove}) {
    EXPECT_EQ(r.headers.get("x-amz-content-sha256"), platform::s3::kEmptyPayloadHash) << r.target;
    EXPECT_EQ(r.headers.get("Authorization"), resigned(r, {"host", "x-amz-content-sha256", "x-amz-date"})) << r.target;
  }
}

// The error answer must reach the caller as an Error with its parts filled in, and its XML must
// not be handed to the sink as object data.
TEST(S3Wire, TheStoresErrorNamesItsCodeAndStatus) {
  RecordingStore store;
  platform::s3::Client client(configFor(store.endpoint()));
  store.answer(403, "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><Message>nope</Message></Error>");
  try {
    client.get("trov", "a", [](std::string_view) { FAIL() << "an error answer is not the object"; });
    FAIL() << "no error";
  } catch (const platform::s3::Error& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_EQ(e.code(), "SignatureDoesNotMatch");
    EXPECT_STREQ(e.what(), "s3: GET trov/a: 403 Forbidden SignatureDoesNotMatch: nope");
  }
  // A success status with a body that is no listing must raise too, rather than come back as an
  // empty listing.
  store.answer(200, "not xml");
  EXPECT_THROW(client.list("trov", "", "", 10), platform::s3::Error);
}

// The first three rows use path addressing because of the endpoint, and the "My.Bucket" and "a.b"
// rows because of the bucket name. The last row has an empty key, where virtual-host addressing
// still needs the path "/".
TEST(S3Addressing, EndpointsAndBucketsChooseThePathOrTheVirtualHost) {
  struct Case {
    const char* endpoint;
    const char* bucket;
    const char* key;
    const char* url;
  } cases[] = {
      {"http://127.0.0.2:4568", "trov", "a b/c.txt", "http://127.0.0.2:4568/trov/a%20b/c.txt"},
      {"http://localhost:9000", "trov", "k", "http://localhost:9000/trov/k"},
      {"http://[::1]:9000", "trov", "k", "http://[::1]:9000/trov/k"},
      {"https://s3.example.com", "trov", "sku/1/x?.pdf", "https://trov.s3.example.com/sku/1/x%3F.pdf"},
      {"s3.example.com", "docs", "k", "https://docs.s3.example.com/k"},
      {"https://s3.example.com:8443", "docs", "k", "https://docs.s3.example.com:8443/k"},
      {"https://s3.example.com", "My.Bucket", "k", "https://s3.example.com/My.Bucket/k"},
      {"https://s3.example.com", "a.b", "k", "https://s3.example.com/a.b/k"},
      {"https://s3.example.com", "trov", "", "https://trov.s3.example.com/"},
  };
  for (const auto& c : cases) {
    platform::s3::Client client(configFor(c.endpoint));
    EXPECT_EQ(client.objectUrl(c.bucket, c.key), c.url) << c.endpoint << " " << c.bucket << " " << c.key;
  }
  platform::s3::Client client(configFor("http://127.0.0.2:4568"));
  // A dot segment is refused wherever it stands in the key: first, in the middle, last or alone.
  for (const char* key : {"../x", "a/./b", "a/..", "."}) {
    EXPECT_THROW(client.objectUrl("trov", key), platform::stack::TracedError) << key;
  }
  // One endpoint has a foreign scheme, two end up without a host, and the last does not parse
  // because of the space.
  for (const char* endpoint : {"ftp://host", "http://", "", "http://a b"}) {
    EXPECT_THROW(platform::s3::Client(configFor(endpoint)), platform::stack::TracedError) << endpoint;
  }
}

// The emulator of scripts/services, with a prefix of this run's own.
class Emulator : public ::testing::Test {
 protected:
  // A variable that is set but empty counts as unset, so the defaults apply in both cases.
  static std::string endpoint() {
    const char* addr = std::getenv("TROV_S3_ADDR");
    const char* port = std::getenv("TROV_S3_PORT");
    return std::string("http://") + (addr && *addr ? addr : "127.0.0.2") + ":" + (port && *port ? port : "4568");
  }
  // No clock is given, so these requests are signed with the system time.
  platform::s3::Client client_{{.accessKey = "S3RVER", .secret = "S3RVER", .endpoint = endpoint(), .region = "us-east-1"}};
  // Six random bytes give twelve hexadecimal digits, which keep the exact object counts below free
  // from what other runs left in the bucket.
  std::string prefix_ = "test/s3-" + platform::encoding::hexEncode(platform::crypto::randomBytes(6)) + "/";
};

TEST_F(Emulator, ObjectsGoInComeOutAreListedAndGo) {
  std::string content(100000, '\0');
  // Since 7 is odd, the bytes pass through all 256 values before repeating, so zero bytes and line
  // ends are part of the transfer.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  ContentFile body(content);
  std::string hash = platform::encoding::hexEncode(platform::crypto::sha256(content));
  std::string key = prefix_ + "发货 单+1?.bin";
  client_.put("trov", key, body.fd(), content.size(), hash);
  // Uploads the same descriptor a second time, which works only if put() does not depend on the
  // file offset.
  client_.put("trov", prefix_ + "second", body.fd(), content.size(), hash);

  std::string got;
  client_.get("trov", key, [&](std::string_view piece) { got.append(piece); });
  EXPECT_EQ(got, content);

  auto all = client_.list("trov", prefix_, "", 1000);
  ASSERT_EQ(all.objects.size(), 2u);
  EXPECT_FALSE(all.truncated);
  EXPECT_EQ(all.objects[0].size, 100000);
  EXPECT_FALSE(all.objects[0].etag.empty());
  auto age = std::chrono::system_clock::now() - all.objects[0].lastModified;
  // The hour's tolerance allows for clocks that differ a little, yet catches a listing time read
  // in a zone hours away from UTC.
  EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1));
  auto one = client_.list("trov", prefix_, "", 1);
  ASSERT_EQ(one.objects.size(), 1u);
  EXPECT_TRUE(one.truncated);
  // The last key of a page serves as the marker for the next one. The marker itself is excluded,
  // so exactly the other object is left.
  auto after = client_.list("trov", prefix_, one.objects[0].key, 1000);
  ASSERT_EQ(after.objects.size(), 1u);
  EXPECT_NE(after.objects[0].key, one.objects[0].key);

  client_.remove("trov", key);
  client_.remove("trov", prefix_ + "second");
  EXPECT_TRUE(client_.list("trov", prefix_, "", 1000).objects.empty());
  try {
    // Fetching after the removal checks the error code as the emulator really sends it, not as a
    // canned answer.
    client_.get("trov", key, [](std::string_view) {});
    FAIL() << "a removed object came back";
  } catch (const platform::s3::Error& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.code(), "NoSuchKey");
  }
}

// The sink throws on its first piece. The exception must leave get() with its own type, not
// wrapped in an Error.
TEST_F(Emulator, ARaiseOfTheSinkEndsTheTransfer) {
  std::string content(1 << 20, 'x');
  ContentFile body(content);
  std::string key = prefix_ + "big";
  client_.put("trov", key, body.fd(), content.size(), platform::encoding::hexEncode(platform::crypto::sha256(content)));
  std::size_t got = 0;
  EXPECT_THROW(client_.get("trov", key,
                           [&](std::string_view piece) {
                             got += piece.size();
                             throw std::runtime_error("disk full");
                           }),
               std::runtime_error);
  // Fewer bytes than the full 1 MiB shows that the object arrives in pieces and is not collected
  // before the sink is called.
  EXPECT_LT(got, content.size());
  // Cleans up, and also shows that the client still works after an aborted transfer.
  client_.remove("trov", key);
}

}  // namespace
