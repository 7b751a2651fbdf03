// "/api/login": an account named by its mobile number proves itself with its password or a
// one-time code and gets an access token with its name, identity, roles and avatar.
#include "trov/access/account.h"
#include "trov/access/apis.h"
#include "trov/access/bcrypt.h"
#include "trov/access/login_reply.h"
#include "trov/access/tokens.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "kestlib/role.h"
#include "rowkit/rows.h"
#include "trov/store.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>

namespace trov {
namespace {

// Handles a login in a fixed order: number range, account row, password or code, roles, then
// token. The row is read once by usableAccount, and that copy feeds the proof, the roles and the
// reply. Refusals go through Emit, and the steps after one rely on it not returning: account is
// dereferenced without a further test.
constexpr std::int64_t kLowestMobile = 10000000000;
constexpr std::int64_t kHighestMobile = 99999999999;

// The account row a login reads, on the pool and before any hashing.
struct LoginAccount {
  std::string ident;
  std::string name;
  std::string password;
  kestlib::Role role;
  std::optional<std::string> avatar;
};

// Gives nothing both for an unknown number and for an account whose status is not 0, so the caller
// answers the two alike.
std::optional<LoginAccount> usableAccount(std::uint64_t login) {
  LoginAccount a;
  std::int64_t role = 0;
  if (!rowkit::Scan(db->QueryRow("SELECT ident,name,password,role,avatar FROM client WHERE login=? AND status=0", login),
                    a.ident, a.name, a.password, role, a.avatar)) {
    return std::nullopt;
  }
  a.role = kestlib::Role(static_cast<std::uint64_t>(role));
  return a;
}

class apiLogin final : public kestlib::API {
 public:
  apiLogin() : API({.C = true}) {}

 private:
  void work(kestlib::Call& call) override {
    const restle::Result& args = call.args;
    std::int64_t user = args.Integer("user");
    // Eleven digits without a leading zero: 13800000001 passes, 9999999999 does not. Checking
    // before the cast keeps a negative number from becoming a huge unsigned login.
    if (user < kLowestMobile || user > kHighestMobile) {
      kestlib::Emit(400, nullptr, "'user'未提供或不是一个合法的手机号");
    }
    const auto login = static_cast<std::uint64_t>(user);
    std::optional<LoginAccount> account = usableAccount(login);
    if (!account) kestlib::Emit(404, nullptr, "用户不存在");

    // The connection went back to the pool with the row: bcrypt holds none.
    if (std::string pass = args.String("pass"); !pass.empty()) {
      if (!bcryptVerify(pass, account->password)) kestlib::Emit(403, nullptr, "无效的用户名或密码");
    } else {
      // Reached only when pass is empty: if both are sent, a wrong password is refused without
      // trying the code.
      std::string otp = args.String("otp");
      if (otp.empty()) kestlib::Emit(400, nullptr, "缺少'pass'或'otp'");
      if (invalidOTP(login, account->role, otp)) kestlib::Emit(403, nullptr, "OTP验证码错误");
    }

    // The customer role is added to this login's grant, not to the stored row. With a stored role
    // of 0, class B gets RoleCustomer alone, while class A is refused with 403.
    kestlib::Role granted = account->role;
    if (args.String("class") == "B") {
      granted = granted | kestlib::RoleCustomer;
    } else if (granted.bits() == 0) {
      kestlib::Emit(403, nullptr, "用户无授权");
    }

    // Only a NULL column takes the default here; an empty but non-NULL avatar still goes through
    // encodeAvatar.
    std::string avatar = account->avatar ? encodeAvatar(*account->avatar) : defaultAvatarURI();
    std::string token;
    std::chrono::sys_seconds expiry;
    try {
      std::tie(token, expiry) = genToken(granted, login, account->name, getApp(args, login));
    } catch (const AccountDisabled&) {
      // Disabled since it was read: answered as if it had been read so.
      kestlib::Emit(404, nullptr, "用户不存在");
    }
    boost::json::object data;
    data["avatar"] = avatar;
    // Whole seconds scaled to milliseconds since the epoch: 1700000000 s goes out as
    // 1700000000000.
    data["expire"] = std::chrono::duration_cast<std::chrono::milliseconds>(expiry.time_since_epoch()).count();
    data["ident"] = account->ident;
    data["login"] = login;
    data["name"] = account->name;
    data["role"] = granted.Values();
    data["token"] = token;
    kestlib::Emit(200, std::move(data), "OK");
  }
};

}  // namespace

void initApiLogin(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiLogin>();
  api->Init("/api/login", {
                              {.Memo = "获取访问令牌"},
                              {.Name = "user", .Type = "int", .Memo = "用户手机号"},
                              {.Name = "pass", .Memo = "密码"},
                              {.Name = "otp", .Memo = "验证码"},
                              {.Name = "class", .Default = "A", .Check = knownClass, .Memo = "用户类别"},
                              {.Name = "app", .Memo = "应用标识"},
                              {.Name = "help", .Type = "bool"},
                          });
  restle::Register(api, tables);
}

}  // namespace trov
