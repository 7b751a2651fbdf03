// Fakes of the outside services of the logins and registration: real HTTP servers on a free
// port of 127.0.0.1 that record what they receive and answer as the services do, with the
// failures a test asks for.
//
//   trov::fakes::FakeSmsGateway sms;                  // cfg.MsgUrl = sms.url();
//   sms.answer(FakeSmsGateway::Mode::Refused);        // {"Error": 5, "Msg": "blocked"}
//   auto sent = sms.messages();                       // mobile, message, Authorization, fields
//
//   trov::fakes::FakeAvatarHost avatars;              // avatars.url("/a.png")
#pragma once

#include "tests/fakes/scheduler.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trov::fakes {

// DES-CBC with PKCS#7 padding under the first 8 bytes of `key` (zero-padded), as the one-click
// service encrypts its answers.
std::string desCbcEncrypt(std::string_view plain, std::string key, std::string_view iv);

// What a fake peer answers to one request.
struct PeerReply {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  platform::httpd::Headers headers;  // further fields (Location of a redirect)
};

// A loopback HTTP server whose routes the owner gives; records every request.
class FakePeer {
 public:
  using Route = std::function<PeerReply(const Recorded& request)>;

  FakePeer();
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;
  // Requests of `path` get what `route` answers; other paths a 404.
  void route(const std::string& path, Route route);
  // What arrived so far, of every path or of `path` only.
  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests(const std::string& path) const;
  void clearRequests();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The SMS gateway: POST of a multipart form with "mobile" and "message" at url().
class FakeSmsGateway {
 public:
  enum class Mode { Sent, Refused, Unavailable, NotJson };

  // One form as received.
  struct Message {
    std::vector<std::string> fieldNames;  // in order
    std::string mobile;
    std::string message;
    std::string authorization;
    std::string contentType;
  };

  FakeSmsGateway();
  std::string url() const;
  // Sent: {"error": 0, "msg": "ok"} (lower-case keys, as the gateway writes them); Refused:
  // {"Error": 5, "Msg": "blocked"}; Unavailable: HTTP 503; NotJson: a 200 with an HTML page.
  void answer(Mode mode);
  std::vector<Message> messages() const;
  std::size_t calls() const;
  void clear();

 private:
  FakePeer peer_;
  std::atomic<Mode> mode_{Mode::Sent};
};

// The one-click verification service at "/auth/auth/sdkClientFreeLogin". It checks `sign` with
// the app secret and answers `res`, the result DES-CBC encrypted (PKCS#5 padding) with the
// secret's first 8 bytes and the service's initialisation vector.
class FakeMobTech {
 public:
  enum class Mode {
    Valid,       // {"isValid": 1, "phone": <phone>, "valid": true}
    NotValid,    // isValid 0
    Status,      // status 4001 with an error text
    BadBase64,   // res is not Base64
    BadLength,   // res decodes to 12 bytes
    BadPadding,  // the last byte claims more than the whole
    NotJson,     // the decrypted result is not JSON
    Http500,     // HTTP 500
  };

  // `secret` and `iv` (8 bytes) as the service knows them.
  FakeMobTech(std::string appKey, std::string secret, std::string iv);
  std::string url() const;  // the base address
  // The number the next answers name, and how they answer.
  void answer(Mode mode, std::string phone = "");
  std::vector<Recorded> requests() const;
  // Requests whose sign did not match (answered with status 4003).
  std::size_t badSigns() const;
  void clear();

 private:
  FakePeer peer_;
  std::string appKey_, secret_, iv_;
  mutable std::mutex mutex_;
  Mode mode_ = Mode::Valid;
  std::string phone_;
  std::size_t badSigns_ = 0;
};

// The WeChat API: "/sns/oauth2/access_token" and "/sns/userinfo".
class FakeWeChat {
 public:
  // The user behind one authorisation code.
  struct User {
    std::string openid;
    std::string nickname;
    std::string headimgurl;
  };

  FakeWeChat(std::string appid, std::string secret);
  std::string url() const;
  void addUser(const std::string& code, User user);
  // The code exchange (or, with `userinfo`, the profile query) answers this errcode.
  void failExchange(int errcode);
  void failUserInfo(int errcode);
  std::vector<Recorded> requests() const;
  void clear();

 private:
  FakePeer peer_;
  std::string appid_, secret_;
  mutable std::mutex mutex_;
  std::map<std::string, User> users_;          // code -> user
  std::map<std::string, std::string> tokens_;  // access token -> code
  int exchangeErr_ = 0, userInfoErr_ = 0;
};

// A host of avatar pictures: "/a.png", "/a.jpg" (the fixtures), "/missing" (404 with an HTML
// page), "/hop/<n>" (n redirects before "/a.png"), "/metadata" (a redirect to
// http://169.254.169.254/), "/big" (70,000 bytes), "/ftp" (a redirect to an ftp: URL).
class FakeAvatarHost {
 public:
  FakeAvatarHost();
  std::string url(std::string_view path) const;
  std::size_t calls() const;
  void clear();

  static const std::string& png();   // the bytes of tests/fixtures/avatar.png
  static const std::string& jpeg();  // the bytes of tests/fixtures/avatar.jpg

 private:
  FakePeer peer_;
};

}  // namespace trov::fakes
