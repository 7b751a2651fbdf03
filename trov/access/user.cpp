/*
 * Reads accounts from the client table by login and writes administrator accounts to it. The
 * lookup runs on the operator it is handed, while the upsert goes through the shared `db`, and
 * only after login and password have passed their checks. Refused input thus reaches neither the
 * hashing nor the table.
 */
#include "trov/access/user.h"

#include "kestlib/rand.h"
#include "rowkit/rows.h"
#include "trov/access/bcrypt.h"
#include "trov/store.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <optional>

namespace trov {
namespace {

constexpr std::size_t kMinPassword = 8;
constexpr std::uint64_t kLoginLimit = std::uint64_t{1} << 40;

// `text` as a login: decimal digits only, above 0 and within the 40 bits that sessions and
// caller values keep of a login (a larger one could never log in as itself).
std::optional<std::uint64_t> parseLogin(const std::string& text) {
  std::uint64_t login = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, login, 10);
  // Parsing stops at the first character that is no digit, so `at != end` refuses "1380013800a"; a
  // number beyond 64 bits sets `ec`.
  if (text.empty() || ec != std::errc() || at != end || login == 0 || login >= kLoginLimit) return std::nullopt;
  return login;
}

}  // namespace

UserInfo GetUser(std::uint64_t login, rowkit::Operator& op) {
  UserInfo user;
  // Read as signed, then cast with its bits unchanged, so a role with bit 63 set survives although
  // the column holds it as negative.
  std::int64_t role = 0;
  if (!rowkit::Scan(op.QueryRow("SELECT ident,role,status,name FROM client WHERE login=?", login), user.ident, role,
                    user.status, user.name)) {
    return UserInfo{};
  }
  user.role = kestlib::Role(static_cast<std::uint64_t>(role));
  return user;
}

int UpsertClient(const std::string& name, const std::string& login, const std::string& password) {
  std::optional<std::uint64_t> id = parseLogin(login);
  if (!id) {
    fmt::print(stderr, "invalid user id '{}'\n", login);
    return 1;
  }
  if (password.size() < kMinPassword) {
    fmt::print(stderr, "password must be at least 8 characters\n");
    return 1;
  }
  std::string hash = bcryptHash(password, 10);
  std::string ident = kestlib::createIdent(255);
  const std::uint64_t admin = kestlib::RoleAdmin.bits();
  // For an existing login the new `ident` and `name` are discarded.
  db->Exec(
      "INSERT INTO client (name,login,password,role,ident) VALUES (?,?,?,?,?) "
      "ON DUPLICATE KEY UPDATE role=?,password=?",
      name, *id, hash, admin, ident, admin, hash);
  fmt::print("user '{}' created/updated\n", login);
  std::fflush(stdout);
  return 0;
}

}  // namespace trov
