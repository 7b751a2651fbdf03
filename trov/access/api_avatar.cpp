// "/api/avatar": the caller's own avatar picture, read (GET) or replaced by a file uploaded to
// the upload store beforehand (POST). Failures are plain-text HTTP errors; the handler writes
// its replies itself and logs no request lines.
#include "trov/access/account.h"
#include "trov/access/apis.h"
#include "trov/access/tokens.h"

#include "kestlib/checks.h"
#include "kestlib/reply.h"
#include "logra/catch.h"
#include "platform/json/encode.h"
#include "platform/sniff/sniff.h"
#include "restle/cors.h"
#include "restle/httpgzip.h"
#include "restle/parser.h"
#include "restle/register.h"
#include "rowkit/rows.h"
#include "rowkit/trans.h"
#include "trov/feed_marks.h"
#include "trov/log.h"
#include "trov/store.h"
#include "trov/upload_store.h"

#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace trov {
namespace {

void plain(platform::httpd::ResponseWriter& w, int status, std::string_view text) {
  platform::httpd::plainText(w, status, std::string(text) + "\n");
}

// The envelope as the request guard writes it, with HTTP status 200.
void _rep(platform::httpd::ResponseWriter& w, int code, boost::json::value data, const std::string& mesg) {
  boost::json::object envelope;
  envelope["code"] = code;
  envelope["data"] = std::move(data);
  envelope["mesg"] = mesg;
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  w.write(platform::json::encode(envelope));
}

// What reading an uploaded picture gave.
enum class Upload { Read, Missing, TooLarge };

// Reads the regular file `path` into `bytes` and removes it. A link, a folder or anything but a
// regular file is neither read nor removed; a file over the column's size is removed unread.
Upload takeUpload(const std::string& path, std::string& bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Upload::Missing;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return Upload::Missing;
  }
  Upload outcome = Upload::Read;
  if (static_cast<std::uint64_t>(info.st_size) > kAvatarLimit) {
    outcome = Upload::TooLarge;
  } else {
    bytes.resize(kAvatarLimit + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        outcome = Upload::Missing;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (outcome == Upload::Read && got > kAvatarLimit) outcome = Upload::TooLarge;  // grew meanwhile
  }
  ::close(fd);
  ::unlink(path.c_str());
  return outcome;
}

class apiAvatar final : public restle::Parser {
 public:
  void ServeHTTP(platform::httpd::ResponseWriter& w, platform::httpd::Request& r) override {
    if (restle::AllowCORS(w, r)) return;
    std::unique_ptr<restle::gzipResponseWriter> gz = restle::EnableGZIP(w, r);
    platform::httpd::ResponseWriter& out = gz ? *gz : w;
    try {
      serve(out, r);
    } catch (...) {
      if (gz) gz->Close();
      throw;
    }
    if (gz) gz->Close();
  }

 private:
  void serve(platform::httpd::ResponseWriter& w, platform::httpd::Request& r) {
    restle::Result args = Parse(r);
    if (args.Bool("help")) return _rep(w, 200, Spec().Mapify(), "");
    std::uint64_t login = 0;
    try {
      login = chkToken(args.String("t")).first & kSessionBits;
    } catch (...) {
      logra::Catch(std::current_exception(), nullptr);
      return plain(w, 401, "unauthorized");
    }
    if (r.method == "POST") return post(w, args.String("img"), login);
    if (r.method == "GET") return get(w, login);
    plain(w, 405, "method not allowed");
  }

  void post(platform::httpd::ResponseWriter& w, const std::string& img, std::uint64_t login) {
    if (!kestlib::isPlainFileName(img)) return plain(w, 404, "not found");
    std::string bytes;
    switch (takeUpload(uploadStorePath(img), bytes)) {
      case Upload::Missing: return plain(w, 404, "not found");
      case Upload::TooLarge:
        logger("POST /api/avatar: {{err}}", "err", "'" + img + "' is larger than " + std::to_string(kAvatarLimit) + " bytes");
        return plain(w, 500, "internal server error");
      case Upload::Read: break;
    }
    try {
      rowkit::RunTx(*db, [&](rowkit::Tx& tx) {
        holdFeedWrite(tx);
        tx.Exec("UPDATE client SET avatar=? WHERE login=?", rowkit::Bytes{bytes}, login);
      });
    } catch (const std::exception& e) {
      logger("POST /api/avatar: {{err}}", "err", std::string(e.what()));
      return plain(w, 500, "internal server error");
    }
    _rep(w, 200, nullptr, "");
  }

  void get(platform::httpd::ResponseWriter& w, std::uint64_t login) {
    std::optional<std::string> stored;
    try {
      rowkit::Scan(db->QueryRow("SELECT avatar FROM client WHERE login=?", login), stored);
    } catch (const std::exception& e) {
      logger("GET /api/avatar: {{err}}", "err", std::string(e.what()));
      return plain(w, 500, "internal server error");
    }
    std::string_view picture = stored && !stored->empty() ? std::string_view(*stored) : defaultAvatar();
    // Only an image goes out as what it is: stored bytes of any other kind must not be read as
    // a page by the browser.
    w.header().set("Content-Type", std::string(platform::sniff::imageType(picture).value_or("application/octet-stream")));
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(200);
    w.write(picture);
  }
};

}  // namespace

void initApiAvatar(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiAvatar>();
  api->Init("/api/avatar", {
                               {.Memo = "获取/设置头像"},
                               {.Name = "t", .Required = true, .Memo = "访问令牌"},
                               {.Name = "img", .Methods = "POST", .Memo = "新头像的文件名"},
                               {.Name = "help", .Type = "bool"},
                           });
  restle::Register(api, tables);
}

}  // namespace trov
