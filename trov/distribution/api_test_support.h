// Support of the distribution API tests: the service's database on this binary's test
// database, the APIs on a real HTTP server on loopback with "/dl/" over a temporary upload
// store, real sessions of accounts with chosen roles, and calls with their parsed envelopes.
//
//   class Registry : public trov_test::DistributionApis {};   // TEST_F fixtures derive from it
//   auto r = call("GET", "/api/ui/hardware?t=" + token(kestlib::RoleAdmin));   // r.code(), r.data()
#pragma once

#include "trov/distribution/apis.h"
#include "trov/distribution/upload.h"

#include "trov/access/tokens.h"
#include "trov/conf.h"
#include "trov/store.h"

#include "kestlib/caller.h"
#include "kestlib/role.h"
#include "restle/testing/server.h"
#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"
#include "token/token.h"

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace trov_test {

namespace fs = std::filesystem;

// Every role bit: the roles of the system token.
inline constexpr kestlib::Role kEveryRole{~std::uint64_t{0} << 40};
inline constexpr std::uint64_t kAdminLogin = 13800000001;
inline constexpr std::uint64_t kCustomerLogin = 13800000002;

class DistributionApis : public ::testing::Test {
 protected:
  // Opens the database and the server once; `mount` registers the suite's APIs on its table.
  static void start(const std::function<void(const restle::RouteTables&)>& mount) {
    auto& base = rowkit::testing::database();
    ::testing::internal::CaptureStdout();
    trov::InitDB(base.host(), base.pass(), base.name());
    ::testing::internal::GetCapturedStdout();
    ::token::Start();
    trov::initSessions();
    kestlib::setTokenCheck([](std::string_view t) {
      auto [caller, name] = trov::chkToken(t);
      return kestlib::Caller{caller, std::move(name)};
    });
    std::string pattern = (fs::temp_directory_path() / "trov-dist-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    store_ = new fs::path(pattern);
    trov::cfg.Upload.Store = store_->string();
    trov::cfg.Upload.Limit = 1 << 20;
    trov::cfg.Dnload = "http://files.example";
    server_ = new restle::testing::LoopbackServer;
    server_->router().mount("/dl/", trov::downloadHandler(store_->string()));
    mount({&server_->router()});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    kestlib::setTokenCheck({});
    if (store_) fs::remove_all(*store_);
    delete store_;
    store_ = nullptr;
  }
  // Empties the tables the suites fill (the seeded ones stay) and the store.
  static void clear() {
    for (const char* table : {"rel_fw", "rel_fw_bom", "pub_fw", "pub_fw_device", "rel_sw", "pub_sw", "client",
                              "net_assign", "scheduler", "kestid", "inventory"}) {
      trov::db->Exec(fmt::format("DELETE FROM {}", table));
    }
    for (const auto& entry : fs::directory_iterator(*store_)) fs::remove_all(entry.path());
  }

  // A token of a session of `login` with `role`, and its account row named `name` (none when
  // `name` is empty).
  static std::string token(kestlib::Role role, std::uint64_t login = kAdminLogin, const std::string& name = "tester") {
    if (!name.empty()) {
      trov::db->Exec("INSERT IGNORE INTO client (ident,login,name,role,status) VALUES (?,?,?,?,0)", identOf(login), login,
                     name, role.bits());
    }
    return trov::genToken(role, login, name, "*").first;
  }
  static std::string identOf(std::uint64_t login) { return fmt::format("{:032x}", login); }
  static std::string admin() { return token(kestlib::RoleAdmin); }
  static std::string customer() { return token(kestlib::RoleCustomer, kCustomerLogin, "customer"); }
  // The token of the system login with every role; it has no account row.
  static std::string systemToken() { return token(kEveryRole, trov::kSystemLogin, ""); }

  struct Reply {
    int status = 0;
    std::string location;
    std::string body;
    platform::httpc::Headers headers;
    boost::json::value envelope;  // null when the body is no JSON
    int code() const { return envelope.is_object() ? static_cast<int>(envelope.at("code").to_number<int>()) : -1; }
    std::string mesg() const { return envelope.is_object() ? std::string(envelope.at("mesg").as_string()) : ""; }
    const boost::json::value& data() const { return envelope.at("data"); }
  };

  static Reply call(std::string_view method, std::string_view target, const std::string& form = {},
                    platform::httpc::Headers headers = {}) {
    if (!form.empty()) headers.add("Content-Type", "application/x-www-form-urlencoded");
    auto r = server_->call(method, target, headers, form);
    Reply reply{r.status, r.headers.get("Location"), r.body, r.headers, nullptr};
    if (r.headers.get("Content-Encoding") == "gzip") reply.body = restle::testing::gunzip(r.body);
    boost::system::error_code ec;
    reply.envelope = boost::json::parse(reply.body, ec);
    if (ec) reply.envelope = nullptr;
    return reply;
  }
  static Reply get(std::string_view target) { return call("GET", target); }
  static Reply post(std::string_view target, const std::string& form) { return call("POST", target, form); }

  // `text` percent-escaped for a query or a form.
  static std::string esc(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

  // A file of the store (relative path) with `text`.
  static fs::path put(const fs::path& relative, const std::string& text) {
    fs::path path = *store_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The standard output of `command` run by the shell in the store.
  static std::string run(const std::string& command) {
    FILE* pipe = ::popen(fmt::format("cd '{}' && {}", store_->string(), command).c_str(), "r");
    std::string out;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
  }
  // The permission bits of `path`, or -1 when it cannot be read.
  static int modeOf(const fs::path& path) {
    std::error_code ec;
    fs::perms perms = fs::status(path, ec).permissions();
    return ec ? -1 : static_cast<int>(perms & fs::perms::mask);
  }

  static std::int64_t count(const std::string& sql) {
    std::int64_t n = 0;
    rowkit::Scan(trov::db->QueryRow(sql), n);
    return n;
  }

  static inline restle::testing::LoopbackServer* server_ = nullptr;
  static inline fs::path* store_ = nullptr;
};

}  // namespace trov_test
