/*
 * Stores a bcrypt password for a client row, builds the login request that matches it, and times
 * any such request against a running server. setPassword() must come before the login probe for
 * that probe to succeed.
 */
#include "tests/harness/probes.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <crypt.h>

#include <memory>

namespace trov::blackbox {

void setPassword(rowkit::Operator& db, std::uint64_t login, const std::string& password) {
  // crypt_data is a large structure, so it lives on the heap rather than the stack.
  auto data = std::make_unique<crypt_data>();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 4 is bcrypt's lowest, which keeps hashing quick; the null source makes the library draw
  // its own random salt.
  crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting);
  db.Exec("UPDATE client SET password=? WHERE login=?", std::string(crypt_r(password.c_str(), setting, data.get())), login);
}

Probe passwordLogin(std::uint64_t login, const std::string& password) {
  platform::httpc::Headers json;
  json.add("Content-Type", "application/json");
  return {"password login", "POST", "/api/login",
          fmt::format(R"({{"user": "{}", "pass": "{}", "app": "kestx"}})", login, password), json};
}

Probed probe(const TrovProcess& trov, const Probe& p, std::chrono::milliseconds timeout) {
  Probed out;
  const auto started = std::chrono::steady_clock::now();
  try {
    platform::httpc::Response reply = trov.call(p.method, p.target, p.body, p.headers, timeout);
    if (reply.status != 200) {
      out.mesg = fmt::format("HTTP {} {}", reply.status, reply.body);
    } else {
      boost::json::object envelope = boost::json::parse(reply.body).as_object();
      out.code = static_cast<int>(envelope.at("code").as_int64());
      out.mesg = std::string(envelope.at("mesg").as_string());
    }
  } catch (const std::exception& e) {
    // A failed call or a malformed envelope becomes the message instead of escaping, and its time
    // is still measured.
    out.mesg = e.what();
  }
  out.took = std::chrono::steady_clock::now() - started;
  return out;
}

}  // namespace trov::blackbox
