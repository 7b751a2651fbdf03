// The upload handler on a real server over loopback, with a real store and queue on disk.
#include "fileway/handler.h"

#include "fileway/testing/client.h"

#include "platform/crypto/digest.h"
#include "platform/encoding/hex.h"
#include "platform/files/testing/file_size_limit.h"
#include "platform/httpc/client.h"
#include "platform/httpd/server.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using fileway::testing::FormPart;

// 2 MiB, or 2097152 bytes: above the 1 MiB from which bodies go to a temporary file, so the tests
// can send bodies on both sides of that bound.
constexpr std::int64_t kLimit = 2 << 20;

using fileway::testing::Envelope;
using fileway::testing::md5hex;
using fileway::testing::slurp;

Envelope parse(const std::string& body) { return fileway::testing::parseEnvelope(body); }

// Gives each test its own temporary folder, server and log. The log callback captures the fixture,
// so the server has to be gone before the members are. A test that needs other settings mounts a
// further route.
class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "fileway-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so base_ can take the path only after this
    // call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    cfg_ = {.CORS = true, .Limit = kLimit, .Queue = (base_ / "queue").string(), .Store = (base_ / "store").string()};
    mount("/up", cfg_);
    platform::httpd::ServerOptions options;
    options.errorLog = [](const std::string&) {};
    // Spilled request bodies land below base_ and so go away with it in TearDown.
    options.spillDirectory = base_.string();
    server_ = std::make_unique<platform::httpd::Server>(router_, options);
    // Port 0 lets the system pick a free port, so test runs side by side do not collide; url()
    // asks the server which one it got.
    server_->listen(0, "127.0.0.1");
    server_->start();
  }
  void TearDown() override {
    // The server goes first, since a request still at work could write into the folder while it is
    // being removed.
    server_.reset();
    fs::remove_all(base_);
  }

  void mount(const std::string& route, const fileway::Config& cfg) {
    auto handler = fileway::NewHandler(
        cfg,
        [this](const std::string& line) {
          // Requests log from the server's threads while the test thread reads log_, hence the
          // lock here and in the tests that look at the log.
          std::lock_guard lock(logMutex_);
          log_ += line;
        },
        [](const std::string& token, const platform::httpd::Request&) -> std::optional<std::string> {
          // The one token refused. The text differs from the code on purpose of the check: the
          // envelope has to carry it unchanged as mesg, next to code 403.
          if (token == "bad") return "HTTP/401 refused";
          return std::nullopt;
        });
    // The local handler ends with this method, but the route holds a copy that shares its state.
    router_.mount(route, handler.route(), handler.routeOptions());
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + target;
  }

  // Returns the HTTP reply as it came, for tests of headers, status or exact bytes. An empty type
  // leaves the Content-Type header out, which the handler treats differently from an unreadable
  // one.
  platform::httpc::Response raw(const std::string& method, const std::string& target, const std::string& body = {},
                                const std::string& type = "application/octet-stream") {
    platform::httpc::Headers headers;
    if (!type.empty()) headers.add("Content-Type", type);
    return platform::httpc::call(method, url(target), std::chrono::seconds(60), headers, body);
  }

  Envelope send(const std::string& target, const std::string& body = {}, const std::string& type = "application/octet-stream",
                const std::string& method = "POST") {
    auto reply = raw(method, target, body, type);
    // Holds for refusals too, because their code travels in the envelope and not in the HTTP
    // status. The check is not fatal, so the body is still parsed.
    EXPECT_EQ(reply.status, 200) << target;
    return parse(reply.body);
  }

  Envelope form(const std::string& target, const std::vector<FormPart>& parts) {
    auto reply = fileway::testing::postForm(url(target), parts);
    EXPECT_EQ(reply.status, 200) << target;
    return parse(reply.body);
  }

  // Has to name folders just as chunkFolder in the handler does. If the two drift apart, the
  // checks that a folder is gone pass without checking anything, since they look at a path that
  // never existed.
  fs::path folderOf(const std::string& token) const {
    return fs::path(cfg_.Queue) / platform::encoding::hexEncode(platform::crypto::sha256(token));
  }
  // Lists names with a leading dot as well, so a temporary file such as ".big.bin." with some
  // ending shows up when a test compares the whole set.
  std::set<std::string> storeNames() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(cfg_.Store)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path base_;
  fileway::Config cfg_;
  platform::httpd::Router router_;
  std::unique_ptr<platform::httpd::Server> server_;
  std::mutex logMutex_;
  std::string log_;
};

TEST_F(Upload, AWholeFileInOneRequest) {
  std::string content = "hello <world> & more";
  // Without cnt and idx the body is the whole file. The content is 20 bytes long, so both size and
  // md5 match and the upload ends with 200 at once.
  auto reply = raw("POST", "/up?name=a.txt&t=tok&md5=" + md5hex(content) + "&size=20", content);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.get("Content-Type"), "application/json; charset=utf-8");
  // Compares raw bytes, which fixes the order of the fields, the lack of spaces and the closing
  // newline; a parsed envelope would hide all three.
  EXPECT_EQ(reply.body, "{\"code\":200,\"data\":\"\",\"mesg\":\"file uploaded successfully\"}\n");
  EXPECT_EQ(slurp(fs::path(cfg_.Store) / "a.txt"), content);
  EXPECT_FALSE(fs::exists(folderOf("tok"))) << "the chunk folder stays after the upload finished";
  EXPECT_EQ(storeNames(), (std::set<std::string>{"a.txt"}));
}

// An operator's folder modes hold whatever the process's umask allows: a start creates only
// what is missing (0777 less the umask) and changes no mode, and an upload changes none either.
TEST_F(Upload, StartsAndUploadsKeepTheFoldersModes) {
  // The umask belongs to the whole process, and the server runs in this one, so it applies to the
  // handlers as well. With 022 a new folder gets 0777 less 022, that is 0755. The old value is put
  // back before the checks.
  const mode_t umask = ::umask(022);
  // SetUp made these folders under whatever umask was in force, so they are brought to a known
  // mode first.
  for (const std::string& dir : {cfg_.Queue, cfg_.Store}) ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
  fileway::Config fresh = cfg_;
  fresh.Queue = (base_ / "new" / "queue").string();
  fresh.Store = (base_ / "new" / "store").string();
  // The returned handlers are dropped; only the folders touched while building them matter. The
  // first call finds its folders in place, the second has to create them along with their parent
  // "new".
  fileway::NewHandler(cfg_, [](const std::string&) {});
  fileway::NewHandler(fresh, [](const std::string&) {});
  const std::string content = "firmware";
  auto reply = raw("POST", "/up?name=a.bin&t=tok&md5=" + md5hex(content) + "&size=8", content);
  ::umask(umask);
  EXPECT_EQ(reply.status, 200) << reply.body;
  for (const std::string& dir : {cfg_.Queue, cfg_.Store, fresh.Queue, fresh.Store}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    // The mask 07777 drops the file type bits that st_mode also holds and keeps the permission and
    // special bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
}

// A reply of 100 names the lowest chunk still missing, not the one after the chunk just sent. In
// the order 3-1-2 the first reply is "1", the second "2", and chunk 2 completes the file.
TEST_F(Upload, ChunksInAnyOrderJoinInIndexOrder) {
  const std::string chunks[] = {"first-", "second-", "third"};
  struct Case {
    const char* name;
    std::vector<int> order;
    std::vector<std::string> replies;  // data of each reply, "" for the final 200
  } cases[] = {
      {"1-2-3", {1, 2, 3}, {"2", "3", ""}},
      {"3-1-2", {3, 1, 2}, {"1", "2", ""}},
      {"2-2-3-1 (resent)", {2, 2, 3, 1}, {"1", "1", "1", ""}},
  };
  for (const auto& c : cases) {
    // The first character of the case name keeps the stored files apart: doc-1.bin, doc-3.bin and
    // doc-2.bin. The token can stay the same because each finished upload removes its chunk
    // folder.
    std::string name = std::string("doc-") + c.name[0] + ".bin";
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      int idx = c.order[i];
      auto e = send("/up?t=tok&cnt=3&idx=" + std::to_string(idx) + "&name=" + name, chunks[idx - 1]);
      bool last = i + 1 == c.order.size();
      EXPECT_EQ(e.code, last ? 200 : 100) << c.name << " step " << i;
      EXPECT_EQ(e.data, c.replies[i]) << c.name << " step " << i;
      EXPECT_EQ(e.mesg, last ? "file uploaded successfully" : "awaiting next chunk") << c.name << " step " << i;
    }
    EXPECT_EQ(slurp(fs::path(cfg_.Store) / name), "first-second-third") << c.name;
    EXPECT_FALSE(fs::exists(folderOf("tok"))) << c.name;
  }
  // A chunk past the count is kept but never joined.
  auto e = send("/up?t=tok&cnt=2&idx=3&name=over.bin", "x");
  // Chunk 3 does not count towards the two expected, so chunk 1 is still the lowest one missing.
  EXPECT_EQ(e.code, 100);
  EXPECT_EQ(e.data, "1");
  EXPECT_TRUE(fs::exists(folderOf("tok") / "over.bin.chunk_3_of_2"));
  EXPECT_FALSE(fs::exists(fs::path(cfg_.Store) / "over.bin"));
}

TEST_F(Upload, NamesUpTo255BytesAreStoredWholeAndInChunks) {
  // The lengths where the chunk name, then the temporary names, would pass a folder entry.
  for (std::size_t length : {206, 207, 228, 229, 241, 242, 254, 255}) {
    std::string name(length, 'n');
    // Overwrites three n's with the three digits of the length, so the name keeps its length and
    // differs from the others.
    name.replace(0, 3, std::to_string(length));
    std::string t = "long" + std::to_string(length);
    EXPECT_EQ(send("/up?t=" + t + "&name=" + name, "whole").code, 200) << length;
    EXPECT_EQ(slurp(fs::path(cfg_.Store) / name), "whole") << length;

    // Goes through the chunk path with the name just stored whole, so the joined file has to
    // replace an existing one.
    EXPECT_EQ(send("/up?t=" + t + "&cnt=3&idx=3&name=" + name, "-c").data, "1") << length;
    EXPECT_EQ(send("/up?t=" + t + "&cnt=3&idx=1&name=" + name, "a").data, "2") << length;
    // Chunk 2 is still missing, and the query says so although a finished file of that name
    // already lies in the store.
    auto status = send("/up?t=" + t + "&cnt=3&name=" + name, {}, "text/plain", "GET");
    EXPECT_EQ(status.code, 100) << length;
    EXPECT_EQ(status.data, "2") << length;
    EXPECT_EQ(send("/up?t=" + t + "&cnt=3&idx=2&name=" + name, "-b").code, 200) << length;
    EXPECT_EQ(slurp(fs::path(cfg_.Store) / name), "a-b-c") << length;
    EXPECT_FALSE(fs::exists(folderOf(t))) << length;
  }
  // Eight lengths give eight names, and the whole and the chunked upload of a length share one, so
  // a ninth entry could only be a leftover.
  EXPECT_EQ(storeNames().size(), 8u) << "a temporary file was left behind";
  std::lock_guard lock(logMutex_);
  EXPECT_EQ(log_, "");
}

TEST_F(Upload, ANameOver255BytesIsRefusedBeforeAnythingIsWritten) {
  std::string name(256, 'n');
  // One byte over the bound, sent once as a whole file and once as a chunk, as both ways have to
  // refuse it. Parsing throws before the chunk folder is entered, which is why no folder appears.
  for (const char* query : {"", "&cnt=2&idx=1"}) {
    auto e = send(std::string("/up?t=toolong") + query + "&name=" + name, "abc");
    EXPECT_EQ(e.code, 400) << query;
    EXPECT_EQ(e.mesg, "invalid file name '" + name + "'") << query;
  }
  EXPECT_TRUE(storeNames().empty());
  EXPECT_FALSE(fs::exists(folderOf("toolong")));
}

TEST_F(Upload, MultipartFilesEachWithItsName) {
  // A field such as name2 names the file of file2 and beats the name that file carries; without
  // one the carried name counts. The part "other" is passed over. The size of 3 fits each of the
  // three files.
  auto e = form("/up?t=tok&size=3",
                {{"file", "aaa", "carried-a.bin"}, {"file2", "bbb", "ignored.bin"}, {"name2", "named-b.bin"},
                 {"file7", "ccc", "c.bin"}, {"other", "zzz", "not-a-file-field.bin"}});
  EXPECT_EQ(e.code, 207);
  // One "0" for each file stored. As no other result is among them, the upload counts as finished
  // and its folder is removed.
  EXPECT_EQ(e.data, "0,0,0");
  EXPECT_EQ(e.mesg, "multiple status reported");
  EXPECT_EQ(storeNames(), (std::set<std::string>{"c.bin", "carried-a.bin", "named-b.bin"}));
  EXPECT_EQ(slurp(fs::path(cfg_.Store) / "named-b.bin"), "bbb");
  EXPECT_FALSE(fs::exists(folderOf("tok")));

  // size and md5 apply to every file: the second one is refused, the first stays received.
  e = form("/up?t=tok2&md5=" + md5hex("same"), {{"file1", "same", "one.bin"}, {"file2", "diff", "two.bin"}});
  // The refusal of the second file becomes the whole reply: a plain 400 in place of a 207 with one
  // result per file.
  EXPECT_EQ(e.code, 400);
  EXPECT_EQ(e.mesg, "md5 mismatch");
  EXPECT_TRUE(fs::exists(fs::path(cfg_.Store) / "one.bin"));
  EXPECT_FALSE(fs::exists(fs::path(cfg_.Store) / "two.bin"));
  EXPECT_TRUE(fs::exists(folderOf("tok2"))) << "a refusal keeps the chunk folder";
}

TEST_F(Upload, StatusQueries) {
  // Sets up one finished file and, under token qp, chunks 1 and 3 of 3. The rows without a part in
  // that upload use tokens of their own, so no queued chunk can affect them.
  send("/up?t=tok&name=stored.bin", "stored");
  send("/up?t=qp&cnt=3&idx=1&name=part.bin", "1");
  send("/up?t=qp&cnt=3&idx=3&name=part.bin", "3");
  struct Case {
    const char* target;
    long code;
    const char* data;
    const char* mesg;
  } cases[] = {
      {"/up?t=q&name=stored.bin", 200, "", "file uploaded successfully"},
      {"/up?t=q2&name=stored.bin&md5=", 200, "", "file uploaded successfully"},
      {"/up?t=q3&name=never.bin", 404, "", "file not found"},
      {"/up?t=q4&name=stored.bin&md5=00112233445566778899aabbccddeeff", 400, "", "file md5 mismatch"},
      {"/up?t=q5&name=stored.bin&cnt=2&md5=00112233445566778899aabbccddeeff", 200, "", "file uploaded successfully"},
      {"/up?t=qp&name=part.bin&cnt=3", 100, "2", "awaiting next chunk"},
  };
  // An empty md5 counts as none given. The same wrong md5 is refused without cnt but passes with
  // cnt=2, so a change to that comparison shows up in the rows q4 and q5.
  for (const auto& c : cases) {
    auto e = send(c.target, {}, "text/plain", "GET");
    EXPECT_EQ(e.code, c.code) << c.target;
    EXPECT_EQ(e.data, c.data) << c.target;
    EXPECT_EQ(e.mesg, c.mesg) << c.target;
  }
  std::string md5 = md5hex("stored");
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& ch : md5) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(send("/up?t=q6&name=stored.bin&md5=" + md5, {}, "text/plain", "GET").code, 200) << "md5 of either case";
}

// A request that ended while its last chunk was joined leaves every chunk in the queue and no
// file in the store: the status query asks for the last chunk again, and sending it stores the
// whole file.
TEST_F(Upload, EveryChunkQueuedButNothingStoredAsksForTheLastChunkAgain) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    const char* olderStored;  // a file of that name stored before, or null
  } cases[] = {
      {"three chunks", {"first-", "second-", "third"}, nullptr},
      {"a whole file in one request", {"whole"}, nullptr},
      {"an older file of that name in the store", {"new-", "content"}, "old content"},
  };
  // Gives the cases the tokens crash0, crash1 and crash2, so that none sees the chunks of another.
  int n = 0;
  for (const auto& c : cases) {
    const std::string t = "crash" + std::to_string(n++);
    const std::string cnt = std::to_string(c.chunks.size());
    fs::create_directories(folderOf(t));
    std::string whole;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      // Puts the chunks straight into the queue under the names the handler uses, such as
      // big.bin.chunk_1_of_3, since no request could be made to stop at that point. The stream is
      // a temporary and closes at the end of the statement, so the bytes are written before the
      // query is sent.
      std::ofstream(folderOf(t) / ("big.bin.chunk_" + std::to_string(i + 1) + "_of_" + cnt)) << c.chunks[i];
      whole += c.chunks[i];
    }
    // Clears the result of the case before, so that olderStored alone decides whether the store
    // holds a file of that name.
    fs::remove(fs::path(cfg_.Store) / "big.bin");
    if (c.olderStored != nullptr) std::ofstream(fs::path(cfg_.Store) / "big.bin") << c.olderStored;

    auto status = send("/up?t=" + t + "&cnt=" + cnt + "&name=big.bin", {}, "text/plain", "GET");
    EXPECT_EQ(status.code, 100) << c.name;
    // No chunk is missing, so the last one is named: "3" for three chunks, "1" for a file sent
    // whole. An older stored file must not turn this into a 200, or the client would take its new
    // content for stored.
    EXPECT_EQ(status.data, cnt) << c.name;
    EXPECT_EQ(status.mesg, "awaiting next chunk") << c.name;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      // The query may only look; if it used up a chunk, sending the last one again could not
      // complete the file.
      EXPECT_EQ(slurp(folderOf(t) / ("big.bin.chunk_" + std::to_string(i + 1) + "_of_" + cnt)), c.chunks[i])
          << c.name << ": chunk " << i + 1 << " kept";
    }

    // This chunk is in the queue already, yet its arrival has to start the join. In the third case
    // "new-" and "content" then replace "old content".
    auto resent = send("/up?t=" + t + "&cnt=" + cnt + "&idx=" + cnt + "&name=big.bin", c.chunks.back());
    EXPECT_EQ(resent.code, 200) << c.name << ": " << resent.mesg;
    EXPECT_EQ(slurp(fs::path(cfg_.Store) / "big.bin"), whole) << c.name;
    EXPECT_FALSE(fs::exists(folderOf(t))) << c.name;
    EXPECT_EQ(storeNames(), (std::set<std::string>{"big.bin"})) << c.name;
  }
}

// A disk with room for the chunks but not for the file joined from them: the request fails, and
// neither the store nor the queue keeps any part of it.
TEST_F(Upload, AFailedWriteLeavesNoPartOfTheFileBehind) {
  // 256 KiB. The bodies stay below the 1 MiB spill bound, so the server itself needs no temporary
  // file and the size limit hits the handler's own writes.
  constexpr std::size_t kChunk = 256 << 10;
  struct Case {
    const char* name;
    int chunks;  // of kChunk bytes each
    // The limit is for a single file. With 512 KiB each chunk of 256 KiB fits, but the joined 1
    // MiB does not; with 128 KiB the one chunk already fails.
    rlim_t room;
  } cases[] = {
      {"room for the chunks, not for the joined file", 4, 2 * kChunk},
      {"room for no whole chunk", 1, kChunk / 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string t = "full" + std::to_string(n++);
    const std::string cnt = std::to_string(c.chunks);
    // Sends all chunks but the last with no limit in force: three in the first case, none in the
    // second.
    for (int i = 1; i < c.chunks; ++i) {
      EXPECT_EQ(send("/up?t=" + t + "&cnt=" + cnt + "&idx=" + std::to_string(i) + "&name=big.bin",
                     std::string(kChunk, static_cast<char>('a' + i)))
                    .code,
                100)
          << c.name;
    }
    Envelope last;
    {
      // The limit applies to the process, and so to the server in it. The block confines it to the
      // one request that has to fail.
      platform::files::testing::FileSizeLimit full(c.room);
      last = send("/up?t=" + t + "&cnt=" + cnt + "&idx=" + cnt + "&name=big.bin", std::string(kChunk, 'z'));
    }
    EXPECT_EQ(last.code, 500) << c.name;
    EXPECT_EQ(last.mesg, "internal server error") << c.name;
    EXPECT_TRUE(storeNames().empty()) << c.name << ": " << ::testing::PrintToString(storeNames());
    // A 500 clears the folder, so the chunks accepted earlier are gone too and the client has to
    // start again.
    EXPECT_FALSE(fs::exists(folderOf(t))) << c.name;
  }
  std::lock_guard lock(logMutex_);
  // The two cases fail in different places: the first while writing the joined file under its
  // temporary name in the store, the second while writing a chunk in the queue. Both messages have
  // to be in the log.
  EXPECT_NE(log_.find("write " + cfg_.Store + "/.big.bin."), std::string::npos) << log_;
  EXPECT_NE(log_.find("write " + cfg_.Queue + "/"), std::string::npos) << log_;
}

TEST_F(Upload, RefusalsLeaveTheStoreAsItWas) {
  std::string limit(kLimit, 'L');
  // One byte over is 2097153 bytes, still within the 3 MiB the route reads, so the refusal comes
  // from the handler as an envelope and not from the server as a plain 413.
  std::string over(kLimit + 1, 'O');
  // Here code and mesg are those of the envelope; send() checks the HTTP status. The cnt of
  // 9223372036854775808 is one more than a signed 64-bit integer holds, so it has to fail as a
  // number and not wrap to a negative one.
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::string type;
    long code;
    std::string mesg;
  } cases[] = {
      {"size mismatch", "/up?t=r1&name=s.bin&size=4", "abc", "application/octet-stream", 400, "size mismatch"},
      {"md5 mismatch", "/up?t=r2&name=m.bin&md5=" + md5hex("x"), "abc", "application/octet-stream", 400, "md5 mismatch"},
      {"empty upload", "/up?t=r3&name=e.bin", "", "application/octet-stream", 400, "empty upload"},
      {"one byte over the limit", "/up?t=r4&name=o.bin", over, "application/octet-stream", 413, "file too large"},
      {"no content type", "/up?t=r5&name=n.bin", "abc", "", 400, "mime: no media type"},
      {"unreadable content type", "/up?t=r5&name=n.bin", "abc", "text/", 400, "mime: invalid media type"},
      {"cnt 0", "/up?t=r6&name=c.bin&cnt=0", "abc", "application/octet-stream", 400, "'cnt' must be positive, given '0'"},
      {"cnt abc", "/up?t=r6&name=c.bin&cnt=abc", "abc", "application/octet-stream", 400, "not a valid integer"},
      {"cnt empty", "/up?t=r6&name=c.bin&cnt=", "abc", "application/octet-stream", 400, "not a valid integer"},
      {"cnt hexadecimal", "/up?t=r6&name=c.bin&cnt=0x10", "abc", "application/octet-stream", 400, "not a valid integer"},
      {"cnt past 64 bits", "/up?t=r6&name=c.bin&cnt=9223372036854775808", "abc", "application/octet-stream", 400,
       "not a valid integer"},
      {"idx -1", "/up?t=r6&name=c.bin&idx=-1", "abc", "application/octet-stream", 400, "'idx' must be positive, given '-1'"},
      {"size -1", "/up?t=r6&name=c.bin&size=-1", "abc", "application/octet-stream", 400,
       "'size' must not be negative, given '-1'"},
      {"no name", "/up?t=r7", "abc", "application/octet-stream", 400, "missing 'name'"},
      {"no name in a form", "/up?t=r7&file=abc", "", "text/plain", 400, "missing 'name'"},
      {"../x", "/up?t=r8&name=../x", "abc", "application/octet-stream", 400, "invalid file name '../x'"},
      {"a/b", "/up?t=r8&name=a/b", "abc", "application/octet-stream", 400, "invalid file name 'a/b'"},
      {"..", "/up?t=r8&name=..", "abc", "application/octet-stream", 400, "invalid file name '..'"},
      {"token with a slash", "/up?t=a/b&name=x.bin", "abc", "application/octet-stream", 400, "invalid upload token"},
      {"empty token", "/up?t=&name=x.bin", "abc", "application/octet-stream", 400, "invalid upload token"},
      {"a token past 255 bytes", "/up?t=" + std::string(256, 'k') + "&name=x.bin", "abc", "application/octet-stream", 400,
       "invalid upload token"},
      {"refused token", "/up?t=bad&name=x.bin", "abc", "application/octet-stream", 403, "HTTP/401 refused"},
      {"bad name before a refused token", "/up?t=bad&name=a/b", "abc", "application/octet-stream", 400,
       "invalid file name 'a/b'"},
      {"broken multipart", "/up?t=r9", "--b\r\nContent-Disposition: form-data; name=file; filename=x\r\n\r\nab",
       "multipart/form-data; boundary=b", 500, "multipart: unexpected end of body (no closing boundary)"},
      {"bad query escape", "/up?t=r9&name=%zz", "abc", "application/octet-stream", 400, "invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto e = send(c.target, c.body, c.type);
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.mesg, c.mesg) << c.name;
    // The 500 for the broken multipart body carries a trace in data, so only the refusals are held
    // to an empty one.
    if (c.code != 500) {
      EXPECT_EQ(e.data, "") << c.name;
    }
    EXPECT_TRUE(storeNames().empty()) << c.name;
  }
  // A file of exactly the limit fits.
  EXPECT_EQ(send("/up?t=r10&name=limit.bin", limit).code, 200);
  EXPECT_EQ(fs::file_size(fs::path(cfg_.Store) / "limit.bin"), static_cast<std::uintmax_t>(kLimit));

  // Multipart refusals of the form's shape.
  EXPECT_EQ(form("/up?t=r11", {{"name", "x"}, {"attachment", "abc", "a.bin"}}).mesg,
            "invalid multipart form (no matching file component)");
  // Both parts use the field name "file", unlike file1 and file2, which would be two separate
  // files.
  EXPECT_EQ(form("/up?t=r11", {{"file", "a", "a.bin"}, {"file", "b", "b.bin"}}).mesg,
            "invalid multipart form (file header count not 1)");
  // A request has one cnt and one idx, which cannot describe the chunks of two files.
  EXPECT_EQ(form("/up?t=r11&cnt=2", {{"file1", "a", "a.bin"}, {"file2", "b", "b.bin"}}).mesg,
            "chunked transfer not possible for multiple files");
  EXPECT_EQ(storeNames(), (std::set<std::string>{"limit.bin"}));
}

TEST_F(Upload, TheEnvelopeEscapesMarkupAndTheBrokenFormCarriesItsTrace) {
  auto reply = raw("POST", "/up?t=x&name=%3Ca%3E%26/b", "abc");
  // The query decodes to "<a>&/b", refused for its slash. The raw body is compared because parsing
  // the JSON would undo the escapes that are checked here.
  EXPECT_EQ(reply.body, "{\"code\":400,\"data\":\"\",\"mesg\":\"invalid file name '\\u003ca\\u003e\\u0026/b'\"}\n");
  // The body opens a part and then ends, so reading the form fails inside receive, past the point
  // where refusals are answered.
  auto broken = send("/up?t=x", "--b\r\n", "multipart/form-data; boundary=b");
  EXPECT_EQ(broken.code, 500);
  EXPECT_NE(broken.data.find("fileway/"), std::string::npos) << broken.data;
}

TEST_F(Upload, ValuesComeFromCookiesThenTheBodyThenTheQuery) {
  // Sends the cookie header itself, which raw() cannot, and returns the envelope without checking
  // the HTTP status.
  auto call = [&](const std::string& target, const std::string& body, const std::string& type,
                  const std::string& cookie) {
    platform::httpc::Headers headers;
    headers.add("Content-Type", type);
    if (!cookie.empty()) headers.add("Cookie", cookie);
    return parse(platform::httpc::call("POST", url(target), std::chrono::seconds(10), headers, body).body);
  };
  // The query's name wins over the body's, the body's over the cookie's.
  auto e = call("/up?name=q.bin", "t=form&name=b.bin&file=from-body", "application/x-www-form-urlencoded",
                "name=c.bin; cnt=1");
  // Later sources overwrite earlier ones, so q.bin of the query beats b.bin and c.bin. The token
  // comes from the body and cnt from the cookie, which shows that the sources are merged value by
  // value.
  EXPECT_EQ(e.code, 200);
  EXPECT_EQ(slurp(fs::path(cfg_.Store) / "q.bin"), "from-body");
  e = call("/up", "t=form&file=from-body", "application/x-www-form-urlencoded", "name=c.bin");
  // Neither query nor body gives a name here, so the cookie's is left.
  EXPECT_EQ(slurp(fs::path(cfg_.Store) / "c.bin"), "from-body");
  // A file value of the query is content too; an octet-stream body gives no values.
  e = call("/up?t=form&name=query.bin&file=from-query", "", "text/plain", "");
  EXPECT_EQ(e.code, 200);
  EXPECT_EQ(slurp(fs::path(cfg_.Store) / "query.bin"), "from-query");
  e = call("/up?t=form", "name=x.bin", "application/octet-stream", "");
  // The body reads like a form but is typed as plain bytes, so its "name=x.bin" is content and no
  // name is found.
  EXPECT_EQ(e.mesg, "missing 'name'");
  // Without a token the folder is named by the client's address and the file name.
  e = call("/up?name=derived.bin&cnt=2", "", "text/plain", "");
  // There is no content, so this is a status query, and nothing is stored or queued under the
  // name. Its folder stays, as a 404 does not finish an upload. The derived token holds the
  // address without a port, so a later connection of the same client finds the same folder.
  EXPECT_EQ(e.code, 404);
  EXPECT_TRUE(fs::exists(folderOf(md5hex("127.0.0.1:derived.bin"))));
}

TEST_F(Upload, OptionsIsAnsweredWithCorsHeadersAlone) {
  // No name is given, which would be a 400 for other methods; the answer comes before the
  // arguments are parsed.
  auto reply = raw("OPTIONS", "/up", {}, "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(reply.headers.get("Access-Control-Allow-Methods"), "DELETE, POST, GET, OPTIONS");
  EXPECT_EQ(reply.headers.get("Access-Control-Allow-Headers"),
            "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With");
  // The header is set before the method is looked at, so ordinary replies carry it as well.
  EXPECT_EQ(raw("POST", "/up?name=x", "a").headers.get("Access-Control-Allow-Origin"), "*");
}

TEST_F(Upload, AnInternalFailureIsLoggedAnswered500AndClearsTheFolder) {
  // A plain file where the store should be. Creating the folder fails, but NewHandler ignores
  // that, so the trouble shows only when a joined file has to be written.
  std::ofstream(base_ / "not-a-folder") << "x";
  fileway::Config broken = cfg_;
  broken.Store = (base_ / "not-a-folder").string();
  mount("/broken", broken);
  // The first chunk touches the queue alone, which is intact, so it is accepted and its folder
  // exists. Chunk 1 then completes the pair and starts the join that fails.
  send("/broken?t=tok&cnt=2&idx=2&name=a.bin", "2");
  ASSERT_TRUE(fs::exists(folderOf("tok")));
  auto e = send("/broken?t=tok&cnt=2&idx=1&name=a.bin", "1");
  EXPECT_EQ(e.code, 500);
  EXPECT_EQ(e.mesg, "internal server error");
  // Receive had left no result text when it failed, unlike with the broken form, so the cause is
  // found in the log alone.
  EXPECT_EQ(e.data, "");
  EXPECT_FALSE(fs::exists(folderOf("tok")));
  std::lock_guard lock(logMutex_);
  // The file is first created in the store under a name with a leading dot, and that is the step
  // that fails. The next check looks for the stack lines that follow the message.
  EXPECT_NE(log_.find("create " + broken.Store + "/.a.bin."), std::string::npos) << log_;
  EXPECT_NE(log_.find("\n\t(fileway/"), std::string::npos) << log_;
  EXPECT_EQ(log_.back(), '\n');
}

// The uploads share the token as well as the name, so they also meet in one chunk folder, where
// the first to finish must not remove it while the others are writing.
TEST_F(Upload, ParallelCompletionsOfOneNameNeverMixBytes) {
  constexpr int kUploads = 8;
  std::vector<std::string> contents;
  // Each content has its own letter and length, from 1048576 up to 1077248 bytes, so a mix of two,
  // or a file cut short, equals none of them.
  for (int i = 0; i < kUploads; ++i) contents.push_back(std::string((1 << 20) + 4096 * i, static_cast<char>('a' + i)));
  std::vector<long> codes(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    // Each thread writes only its own element of codes, which has its full size beforehand, so no
    // lock is needed. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] { codes[i] = send("/up?t=same&name=race.bin", contents[i]).code; });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kUploads; ++i) EXPECT_EQ(codes[i], 200) << i << "\n" << log_;
  // Which upload ends up stored is left open, as the order of completion is not fixed; it only has
  // to be one of them, whole.
  std::string stored = slurp(fs::path(cfg_.Store) / "race.bin");
  EXPECT_NE(std::find(contents.begin(), contents.end(), stored), contents.end())
      << "the stored file is none of the uploads (" << stored.size() << " bytes)";
  EXPECT_EQ(storeNames(), (std::set<std::string>{"race.bin"})) << "a temporary file was left behind";
}

}  // namespace
