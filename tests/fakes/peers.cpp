/*
 * Runs the outside services of the logins as loopback HTTP servers for tests. A fake owns a
 * FakePeer and registers lambdas on it by path; FakePeer::State::serve logs a request, picks the
 * lambda for its path and writes back the PeerReply it returns. A test steers the answers through
 * setters such as answer() or failExchange() and afterwards reads what arrived through requests()
 * or messages(). The log and the routes are guarded by the peer's mutex, while fakes with richer
 * state guard that with a second mutex of their own.
 */
#include "tests/fakes/peers.h"

#include "platform/form/mediatype.h"
#include "platform/form/multipart.h"
#include "platform/httpd/router.h"
#include "platform/httpd/server.h"
#include "platform/json/encode.h"

#include <boost/json.hpp>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace trov::fakes {

namespace bj = boost::json;

namespace {

PeerReply json(const bj::value& value, int status = 200) {
  return PeerReply{.status = status, .body = platform::json::encode(value)};
}

std::string fixture(const char* name) {
  std::ifstream in(std::string(TROV_FIXTURES) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("missing fixture ") + name);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The hex MD5 and the DES-CBC encryption of the one-click fake, on OpenSSL directly.
std::string md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // Two lower-case digits a byte, leading zeros kept: 0x0f becomes "0f". The sign check compares
  // the text exactly, so an upper-case digest does not match.
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}


std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per started group of 3 bytes, then a NUL. 12 bytes need 4
  // * 4 + 1 = 17, and the returned count of 16 cuts the NUL off again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string desCbcEncrypt(std::string_view plain, std::string key, std::string_view iv) {
  // DES is in OpenSSL's legacy provider, which must be loaded explicitly. A separate library
  // context keeps it out of the process-wide default one. The static is set up on the first call
  // and kept until the process ends.
  static OSSL_LIB_CTX* context = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(ctx, "legacy");
    // Loading a provider by hand turns off the automatic fallback to the default one, so that is
    // loaded too.
    OSSL_PROVIDER_load(ctx, "default");
    return ctx;
  }();
  // Changes only the local copy: "abc" gets five zero bytes, a longer secret loses what follows
  // its 8th byte. `iv` is not adjusted and must hold at least 8 bytes, since OpenSSL reads a whole
  // block.
  key.resize(8, '\0');
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(context, "DES-CBC", nullptr);
  if (cipher == nullptr) throw std::runtime_error("fake: no DES-CBC");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(key.data()),
                      reinterpret_cast<const unsigned char*>(iv.data()), nullptr);
  // Padding adds 1 to 8 bytes, so 16 spare ones are enough. For 12 bytes, Update writes one full
  // block and Final the other 4 with 4 of padding, 16 in all; for 8 bytes Final adds a whole block
  // of padding.
  std::string out(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

struct FakePeer::State {
  platform::httpd::Router router;
  std::unique_ptr<platform::httpd::Server> server;
  mutable std::mutex mutex;
  std::vector<Recorded> seen;
  std::map<std::string, Route> routes;

  void serve(platform::httpd::ResponseWriter& w, platform::httpd::Request& r) {
    Recorded request{r.method, r.path, r.rawQuery, decodeQuery(r.rawQuery), {}, r.body, r.headers};
    if (r.headers.get("Content-Type").starts_with("application/x-www-form-urlencoded")) request.form = decodeQuery(r.body);
    // Copied under the lock but called after its release, so a route may take its time or use this
    // peer again without blocking other requests or deadlocking.
    Route route;
    {
      std::lock_guard lock(mutex);
      // Logged before the answer goes out: a client that has its reply finds the request in
      // requests(), even for a path without a route.
      seen.push_back(request);
      if (auto found = routes.find(r.path); found != routes.end()) route = found->second;
    }
    PeerReply reply = route ? route(request) : PeerReply{.status = 404, .contentType = "text/plain", .body = "no route"};
    for (const auto& [name, value] : reply.headers.fields()) w.header().set(name, value);
    w.header().set("Content-Type", reply.contentType);
    w.writeHeader(reply.status);
    w.write(reply.body);
  }
};

FakePeer::FakePeer() : state_(std::make_unique<State>()) {
  state_->router.mount("/", [this](platform::httpd::ResponseWriter& w, platform::httpd::Request& r) { state_->serve(w, r); });
  platform::httpd::ServerOptions options;
  options.errorLog = [](const std::string&) {};
  state_->server = std::make_unique<platform::httpd::Server>(state_->router, options);
  state_->server->listen(0, "127.0.0.1");
  state_->server->start();
}

// Stops the server while State is whole. Members are destroyed in reverse order, so otherwise
// `routes`, `seen` and `mutex` would go before the server that uses them.
FakePeer::~FakePeer() { state_->server->stop(); }

std::uint16_t FakePeer::port() const { return state_->server->port(); }

std::string FakePeer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void FakePeer::route(const std::string& path, Route route) {
  std::lock_guard lock(state_->mutex);
  state_->routes[path] = std::move(route);
}

std::vector<Recorded> FakePeer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::vector<Recorded> FakePeer::requests(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Recorded> out;
  for (const auto& r : state_->seen) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakePeer::clearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->seen.clear();
}

// The SMS gateway.

FakeSmsGateway::FakeSmsGateway() {
  peer_.route("/sms", [this](const Recorded&) {
    switch (mode_.load()) {
      case Mode::Sent: return json(bj::object{{"error", 0}, {"msg", "ok"}});
      case Mode::Refused: return json(bj::object{{"Error", 5}, {"Msg", "blocked"}});
      case Mode::Unavailable: return PeerReply{.status = 503, .contentType = "text/plain", .body = "busy"};
      case Mode::NotJson: break;
    }
    return PeerReply{.contentType = "text/html", .body = "<html>maintenance</html>"};
  });
}

std::string FakeSmsGateway::url() const { return peer_.url("/sms"); }
void FakeSmsGateway::answer(Mode mode) { mode_ = mode; }
std::size_t FakeSmsGateway::calls() const { return peer_.requests("/sms").size(); }
void FakeSmsGateway::clear() { peer_.clearRequests(); }

// Parses the logged bodies anew at each call. A request that is not a readable multipart form
// still yields a Message, with its two headers but with `mobile` and `message` empty.
std::vector<FakeSmsGateway::Message> FakeSmsGateway::messages() const {
  std::vector<Message> out;
  for (const Recorded& r : peer_.requests("/sms")) {
    Message m{.authorization = r.headers.get("Authorization"), .contentType = r.headers.get("Content-Type")};
    auto type = platform::form::parseMediaType(m.contentType);
    platform::form::Fields fields;
    if (type && type->type == "multipart/form-data" && type->params.contains("boundary") &&
        !platform::form::parseMultipart(r.body, type->params.at("boundary"), fields)) {
      if (auto v = fields.find("mobile"); v != fields.end() && !v->second.empty()) m.mobile = v->second.front();
      if (auto v = fields.find("message"); v != fields.end() && !v->second.empty()) m.message = v->second.front();
    }
    // The reader keeps fields by name; their order is read from the parts themselves.
    constexpr std::string_view kName = "Content-Disposition: form-data; name=\"";
    // Takes the text between each exact occurrence of kName and the next quote, such as "mobile".
    // Stepping `at` past the match lets the next search advance. A header in other letter case is
    // not listed.
    for (std::size_t at = r.body.find(kName); at != std::string::npos; at = r.body.find(kName, at)) {
      at += kName.size();
      m.fieldNames.push_back(r.body.substr(at, r.body.find('"', at) - at));
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The one-click verification service.

FakeMobTech::FakeMobTech(std::string appKey, std::string secret, std::string iv)
    : appKey_(std::move(appKey)), secret_(std::move(secret)), iv_(std::move(iv)) {
  peer_.route("/auth/auth/sdkClientFreeLogin", [this](const Recorded& r) {
    bj::object fields;
    try {
      fields = bj::parse(r.body).as_object();
    } catch (const std::exception&) {
      return json(bj::object{{"status", 4000}, {"error", "bad request"}});
    }
    std::vector<std::string> pairs;
    std::string sign;
    for (const auto& field : fields) {
      // Values are expected to be strings. A number counts as "?", so a client that signs its
      // digits gets a mismatch.
      std::string value = field.value().is_string() ? std::string(field.value().get_string()) : "?";
      if (field.key() == "sign") {
        sign = value;
      } else {
        pairs.push_back(std::string(field.key()) + "=" + value);
      }
    }
    // Sorting makes the signed text independent of the order in the body. With the secret "s",
    // {"token": "t", "appkey": "k"} is signed as the MD5 of "appkey=k&token=ts"; `sign` itself
    // stays out.
    std::sort(pairs.begin(), pairs.end());
    std::string signed_;
    for (const auto& p : pairs) signed_ += (signed_.empty() ? "" : "&") + p;
    std::lock_guard lock(mutex_);
    if (md5Hex(signed_ + secret_) != sign || !fields.contains("appkey") || fields.at("appkey") != appKey_.c_str()) {
      // Counts a missing or different app key too, even when the sign is right.
      ++badSigns_;
      return json(bj::object{{"status", 4003}, {"error", "sign mismatch"}});
    }
    auto encrypted = [&](const std::string& plain) { return base64(desCbcEncrypt(plain, secret_, iv_)); };
    auto ok = [&](const std::string& res) { return json(bj::object{{"status", 200}, {"res", res}, {"seqid", "s1"}}); };
    switch (mode_) {
      case Mode::Valid:
        return ok(encrypted(platform::json::encode(bj::object{{"isValid", 1}, {"phone", phone_}, {"valid", true}})));
      case Mode::NotValid:
        return ok(encrypted(platform::json::encode(bj::object{{"isValid", 0}, {"phone", phone_}, {"valid", true}})));
      case Mode::Status: return json(bj::object{{"status", 4001}, {"error", "token expired"}});
      case Mode::BadBase64: return ok("!!not base64!!");
      case Mode::BadLength: return ok(base64("twelve bytes"));
      // The block ends in 0x20, a padding length of 32 where 8 is the most. Encryption appends a
      // second block with proper padding, so only the first 8 bytes are kept and decryption ends
      // on the false length.
      case Mode::BadPadding: {
        std::string block = "12345678";
        block.back() = '\x20';
        return ok(base64(desCbcEncrypt(block, secret_, iv_).substr(0, 8)));
      }
      case Mode::NotJson: return ok(encrypted("not json"));
      case Mode::Http500: break;
    }
    return PeerReply{.status = 500, .contentType = "text/plain", .body = "down"};
  });
}

std::string FakeMobTech::url() const { return peer_.url(); }

void FakeMobTech::answer(Mode mode, std::string phone) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
  phone_ = std::move(phone);
}

std::vector<Recorded> FakeMobTech::requests() const { return peer_.requests(); }

std::size_t FakeMobTech::badSigns() const {
  std::lock_guard lock(mutex_);
  return badSigns_;
}

void FakeMobTech::clear() {
  peer_.clearRequests();
  std::lock_guard lock(mutex_);
  badSigns_ = 0;
}

// WeChat.

FakeWeChat::FakeWeChat(std::string appid, std::string secret) : appid_(std::move(appid)), secret_(std::move(secret)) {
  // Turns a code given to addUser into a token: "c1" becomes "at-c1", and `tokens_` leads back to
  // "c1" for the profile query. The code is not used up; a second exchange gives the same token.
  peer_.route("/sns/oauth2/access_token", [this](const Recorded& r) {
    std::lock_guard lock(mutex_);
    if (exchangeErr_ != 0) return json(bj::object{{"errcode", exchangeErr_}, {"errmsg", "invalid code"}});
    auto user = users_.find(r.arg("code"));
    if (r.arg("grant_type") != "authorization_code" || r.arg("appid") != appid_ || r.arg("secret") != secret_ ||
        user == users_.end()) {
      return json(bj::object{{"errcode", 40029}, {"errmsg", "invalid code"}});
    }
    std::string token = "at-" + r.arg("code");
    tokens_[token] = r.arg("code");
    return json(bj::object{{"access_token", token}, {"openid", user->second.openid}, {"expires_in", 7200}});
  });
  peer_.route("/sns/userinfo", [this](const Recorded& r) {
    std::lock_guard lock(mutex_);
    if (userInfoErr_ != 0) return json(bj::object{{"errcode", userInfoErr_}, {"errmsg", "access_token expired"}});
    auto code = tokens_.find(r.arg("access_token"));
    if (code == tokens_.end()) return json(bj::object{{"errcode", 40001}, {"errmsg", "invalid credential"}});
    // at() finds an entry, since tokens are stored only for codes in `users_` and codes are never
    // removed.
    const User& user = users_.at(code->second);
    if (r.arg("openid") != user.openid) return json(bj::object{{"errcode", 40003}, {"errmsg", "invalid openid"}});
    return json(bj::object{{"openid", user.openid}, {"nickname", user.nickname}, {"headimgurl", user.headimgurl}});
  });
}

std::string FakeWeChat::url() const { return peer_.url(); }

void FakeWeChat::addUser(const std::string& code, User user) {
  std::lock_guard lock(mutex_);
  users_[code] = std::move(user);
}

void FakeWeChat::failExchange(int errcode) {
  std::lock_guard lock(mutex_);
  exchangeErr_ = errcode;
}

void FakeWeChat::failUserInfo(int errcode) {
  std::lock_guard lock(mutex_);
  userInfoErr_ = errcode;
}

std::vector<Recorded> FakeWeChat::requests() const { return peer_.requests(); }

// Lifts the forced failures too, but keeps the users and the tokens already issued.
void FakeWeChat::clear() {
  peer_.clearRequests();
  std::lock_guard lock(mutex_);
  exchangeErr_ = userInfoErr_ = 0;
}

// The avatar host.

const std::string& FakeAvatarHost::png() {
  // Read on first use and then kept. If the file is missing this throws, and the next call tries
  // again.
  static const std::string bytes = fixture("avatar.png");
  return bytes;
}

const std::string& FakeAvatarHost::jpeg() {
  static const std::string bytes = fixture("avatar.jpg");
  return bytes;
}

FakeAvatarHost::FakeAvatarHost() {
  peer_.route("/a.png", [](const Recorded&) { return PeerReply{.contentType = "image/png", .body = png()}; });
  peer_.route("/a.jpg", [](const Recorded&) { return PeerReply{.contentType = "image/jpeg", .body = jpeg()}; });
  peer_.route("/missing", [](const Recorded&) {
    return PeerReply{.status = 404, .contentType = "text/html", .body = "<html><body>Not Found</body></html>"};
  });
  // Filled up with "x" to exactly 70,000 bytes. The fixture must not be larger, or the unsigned
  // subtraction wraps to a huge count.
  peer_.route("/big", [](const Recorded&) { return PeerReply{.contentType = "image/png", .body = png() + std::string(70000 - png().size(), 'x')}; });
  auto redirect = [](std::string location) {
    PeerReply reply{.status = 302, .contentType = "text/plain"};
    reply.headers.set("Location", std::move(location));
    return reply;
  };
  peer_.route("/metadata", [redirect](const Recorded&) { return redirect("http://169.254.169.254/latest/meta-data/"); });
  peer_.route("/ftp", [redirect](const Recorded&) { return redirect("ftp://127.0.0.1/a.png"); });
  // Each hop leads to the one below: "/hop/3" goes to "/hop/2", "/hop/1", then "/a.png", which
  // makes 3 redirects and 4 calls. "/hop/13" has no route and gets a 404.
  for (int n = 1; n <= 12; ++n) {
    std::string next = n == 1 ? "/a.png" : "/hop/" + std::to_string(n - 1);
    peer_.route("/hop/" + std::to_string(n), [this, redirect, next](const Recorded&) { return redirect(url(next)); });
  }
}

std::string FakeAvatarHost::url(std::string_view path) const { return peer_.url(path); }
std::size_t FakeAvatarHost::calls() const { return peer_.requests().size(); }
void FakeAvatarHost::clear() { peer_.clearRequests(); }

}  // namespace trov::fakes
