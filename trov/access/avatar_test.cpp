// "/api/avatar" over HTTP with files placed in a real upload store: the placeholder, uploads
// taken and removed, what is served as which type, and the plain-text failures.
#include "trov/access/api_test_support.h"

#include "tests/fakes/peers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace trov_test;
namespace fs = std::filesystem;
using Host = trov::fakes::FakeAvatarHost;

// The one account of the suite, planted afresh by each SetUp.
constexpr std::uint64_t kUser = 13500000001;

// Each test gets an empty store folder, one customer account and a token of it; the server and the
// route are shared by the suite.
class Avatar : public AccessApis {
 protected:
  // The base runs first, because the avatar route is registered on the router of `server_`.
  static void SetUpTestSuite() {
    AccessApis::SetUpTestSuite();
    trov::initApiAvatar({&server_->router()});
  }
  void SetUp() override {
    AccessApis::SetUp();
    // The process id in the name keeps test processes running at once out of each other's folders.
    root_ = fs::temp_directory_path() / ("avatar_test_" + std::to_string(::getpid()));
    // Files left by an earlier process with the same id would otherwise appear as uploads.
    fs::remove_all(root_);
    // The store is a subfolder, so a test can put a file beside it, inside `root_` but outside the
    // store.
    fs::create_directories(root_ / "store");
    trov::cfg.Upload.Store = (root_ / "store").string();
    addAccount({.login = kUser, .role = kestlib::RoleCustomer, .password = "pw"});
    // Class B adds the customer role to the session; the account must exist before this login.
    token_ = login(kUser, "pw", "&class=B");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Puts a file straight into the store, in place of an upload request; binary mode keeps the
  // bytes unchanged.
  void place(const std::string& name, const std::string& bytes) {
    std::ofstream(root_ / "store" / name, std::ios::binary) << bytes;
  }
  platform::httpc::Response raw(std::string_view method, const std::string& query, platform::httpc::Headers h = {}) {
    return server_->call(method, "/api/avatar?" + query, h);
  }
  platform::httpc::Response get() { return raw("GET", "t=" + token_); }
  // Both fields travel in the query string, even for POST; `form` escapes them, so names such as
  // "../x" arrive intact.
  platform::httpc::Response post(const std::string& img) {
    return raw("POST", form({{"t", token_}, {"img", img}}));
  }

  fs::path root_;
  std::string token_;
};

// Both a customer without a picture and a token of the system login get the same placeholder.
TEST_F(Avatar, WithoutAvatarThePlaceholderIsServed) {
  auto [token, expiry] = trov::genToken(kestlib::Role(0), trov::kSystemLogin, "system", "");
  for (const std::string& t : {token_, token}) {
    auto reply = raw("GET", "t=" + t);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.get("Content-Type"), "image/png");
    EXPECT_EQ(reply.headers.get("X-Content-Type-Options"), "nosniff");
    // An assertion, since the substr below would throw on a body shorter than 16 bytes.
    ASSERT_EQ(reply.body, trov::defaultAvatar());
    // The IHDR chunk: width and height, big-endian, after the signature and its header.
    EXPECT_EQ(reply.body.substr(16, 8), std::string("\0\0\0\xa0\0\0\0\xa0", 8)) << "160 x 160";
  }
}

// Follows one upload from the store to the served picture, then shows that its name cannot be used
// again.
TEST_F(Avatar, AnUploadedPictureIsTakenAndServed) {
  place("me.jpg", Host::jpeg());
  auto posted = post("me.jpg");
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(bj::parse(posted.body), bj::parse(R"({"code": 200, "data": null, "mesg": ""})"));
  // A successful POST consumes the file, so the picture served afterwards no longer comes from the
  // store.
  EXPECT_FALSE(fs::exists(root_ / "store" / "me.jpg")) << "the upload is removed";
  auto reply = get();
  EXPECT_EQ(reply.headers.get("Content-Type"), "image/jpeg");
  EXPECT_EQ(reply.body, Host::jpeg());

  auto again = post("me.jpg");
  EXPECT_EQ(again.status, 404) << "a used upload is gone";
  EXPECT_EQ(again.body, "not found\n");
}

// The upload itself is accepted; the protection lies in how it is served. With the neutral type
// and nosniff, a browser does not run the markup as a page.
TEST_F(Avatar, BytesThatAreNoImageGoOutAsOctetStream) {
  place("note.txt", "<html><script>alert(1)</script></html>");
  ASSERT_EQ(post("note.txt").status, 200);
  auto reply = get();
  EXPECT_EQ(reply.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reply.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.body, "<html><script>alert(1)</script></html>");
}

// Each name must fail with the same plain-text 404, and nothing it points at may be removed or
// stored.
TEST_F(Avatar, NamesOutsideTheStoreAndOtherKindsOfFileAreNotFound) {
  std::ofstream(root_ / "x") << "outside";
  fs::create_directories(root_ / "store" / "a");
  std::ofstream(root_ / "store" / "a" / "b") << "inside a folder";
  fs::create_directories(root_ / "store" / "folder");
  // The link's target is a readable regular file, so its 404 shows that links are not followed.
  fs::create_symlink(root_ / "x", root_ / "store" / "link");
  struct Case {
    const char* name;
    std::string img;
  } cases[] = {{"empty", ""}, {"parent", "../x"}, {"nested", "a/b"}, {"backslash", "a\\b"},
               {"dot", "."}, {"dot dot", ".."}, {"folder", "folder"}, {"link", "link"}, {"absent", "none"}};
  for (const auto& c : cases) {
    auto reply = post(c.img);
    EXPECT_EQ(reply.status, 404) << c.name;
    EXPECT_EQ(reply.body, "not found\n") << c.name;
    EXPECT_EQ(reply.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.name;
  }
  // A refused POST must not delete either, unlike one that takes its file; the link itself has to
  // survive as well.
  EXPECT_TRUE(fs::exists(root_ / "x"));
  EXPECT_TRUE(fs::exists(root_ / "store" / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(root_ / "store" / "folder"));
  EXPECT_TRUE(fs::is_symlink(root_ / "store" / "link"));
  EXPECT_EQ(get().body, trov::defaultAvatar()) << "nothing stored";
}

// The store holds every plain file name the upload route takes, a backslash being an ordinary
// character of one.
TEST_F(Avatar, AnyPlainNameOfTheStoreIsAnUpload) {
  place("a\\b.png", Host::png());
  auto reply = post("a\\b.png");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_FALSE(fs::exists(root_ / "store" / "a\\b.png"));
  EXPECT_EQ(get().body, Host::png());
}

// A picture too large is a server error, not a 404, yet its file is removed like that of a
// successful upload.
TEST_F(Avatar, AFileLargerThanTheColumnIsRemovedUnread) {
  // A valid PNG start with 70000 bytes added: the size alone is the reason for the failure.
  place("big.png", Host::png() + std::string(70000, 'x'));
  auto reply = post("big.png");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "internal server error\n");
  EXPECT_FALSE(fs::exists(root_ / "store" / "big.png"));
  // The placeholder shows that no cut-off part of the file was stored.
  EXPECT_EQ(get().body, trov::defaultAvatar());
}

// The token is checked before the method: PUT gives 405 with a valid token but 401 without one.
TEST_F(Avatar, MethodsTokensAndHelp) {
  struct Case {
    const char* name;
    std::string method;
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"PUT with a token", "PUT", "t=" + token_, 405, "method not allowed\n"},
      {"PUT without a token", "PUT", "", 401, "unauthorized\n"},
      {"GET with a bad token", "GET", "t=bogus", 401, "unauthorized\n"},
  };
  for (const auto& c : cases) {
    auto reply = raw(c.method, c.query);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
  // Help needs no token and answers with a JSON envelope, where the failures above are plain text.
  auto help = raw("GET", "help");
  EXPECT_EQ(help.status, 200);
  bj::object envelope = bj::parse(help.body).as_object();
  EXPECT_EQ(envelope.at("code"), 200);
  EXPECT_EQ(envelope.at("data").at("for"), "获取/设置头像") << help.body;
}

// The decompressed body must equal the placeholder byte for byte, so compression changes only the
// transfer.
TEST_F(Avatar, AGetThatAcceptsGzipIsCompressed) {
  auto reply = raw("GET", "t=" + token_, restle::testing::headers({{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(reply.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(restle::testing::gunzip(reply.body), trov::defaultAvatar());
}

}  // namespace
