/*
 * Posts a signed JSON request to the verification service and turns the encrypted part of its
 * answer into a phone number. MobAuth calls askService, which signs the fields with mobSign,
 * checks the HTTP status and then the status inside the JSON, and hands "res" to decodeRes.
 * Failures along that path travel as exceptions, and MobAuth turns them into the text of
 * MobOutcome. cfg.MobSecret serves twice: as the end of the signed text and as the source of the
 * DES key.
 */
#include "trov/access/mobtech.h"

#include "logra/catch.h"
#include "platform/crypto/des.h"
#include "platform/crypto/digest.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/decimal.h"
#include "platform/encoding/hex.h"
#include "platform/httpc/client.h"
#include "platform/json/encode.h"
#include "platform/stack/stack.h"
#include "trov/access/peer_json.h"
#include "trov/conf.h"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <vector>

namespace trov {
namespace {

constexpr std::uint64_t kAnswerLimit = 1 << 20;
constexpr auto kServiceTimeout = std::chrono::seconds(9);

[[noreturn]] void fail(const std::string& text) { throw platform::stack::TracedError(text); }

std::int64_t askService(const std::string& opToken, const std::string& op, const std::string& token) {
  std::map<std::string, std::string> fields{
      {"appkey", cfg.MobAppKey},
      {"opToken", opToken},
      {"operator", op},
      {"timestamp", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count())},
      {"token", token},
  };
  // The right side of the assignment is evaluated first, so mobSign sees the five fields above
  // without "sign". Creating the entry beforehand would put "sign=" into the signed text.
  fields["sign"] = mobSign(fields, cfg.MobSecret);
  boost::json::object request;
  for (const auto& [name, value] : fields) request[name] = value;
  std::string body = platform::json::encode(request, {.indent = 0});
  if (!body.ends_with('\n')) body += '\n';

  platform::httpc::Response answer = platform::httpc::call("POST", cfg.MobUrl + "/auth/auth/sdkClientFreeLogin",
                                                           kServiceTimeout, {}, body, kAnswerLimit);
  if (answer.status != 200) fail(answer.statusLine());
  boost::json::object reply = peerObject(answer.body, "verification answer");
  // HTTP 200 alone is not success: the JSON carries its own status, and an absent one reads as 0
  // and fails as well. Status 400 with the error "bad" gives the text "400/bad".
  std::int64_t status = peerInt(reply, "status");
  if (status != 200) fail(fmt::format("{}/{}", status, peerText(reply, "error")));
  std::optional<std::string> iv = platform::encoding::hexDecode(cfg.MobIV);
  if (!iv || iv->size() != 8) fail("mob_iv is not 16 hexadecimal digits");
  return decodeRes(peerText(reply, "res"), cfg.MobSecret, *iv);
}

}  // namespace

std::string mobSign(const std::map<std::string, std::string>& fields, std::string_view secret) {
  std::vector<std::string> pairs;
  for (const auto& [name, value] : fields) pairs.push_back(name + "=" + value);
  // The map's order is not enough, because "=" takes part in the comparison: the names "a" and
  // "a1" sort that way in the map, but "a1=x" comes before "a=x", since "1" is below "=".
  std::sort(pairs.begin(), pairs.end());
  std::string text = fmt::format("{}", fmt::join(pairs, "&"));
  text += secret;
  return platform::crypto::md5Hex(text);
}

std::int64_t decodeRes(std::string_view res, std::string_view secret, std::string_view iv) {
  std::optional<std::string> encrypted = platform::encoding::base64Decode(res);
  if (!encrypted) fail("res is not Base64");
  std::string key(secret.substr(0, 8));
  key.resize(8, '\0');
  std::string plain = platform::crypto::desCbcDecrypt(key, iv, *encrypted);
  // Read as unsigned, the byte 0xF8 is 248 and not a negative number. With 24 bytes ending in
  // 0x05, 19 remain as the JSON text.
  std::size_t padding = static_cast<unsigned char>(plain.back());
  if (padding > plain.size()) fail("invalid padding of the verification result");
  plain.resize(plain.size() - padding);
  boost::json::object result = peerObject(plain, "verification result");
  std::int64_t isValid = peerInt(result, "isValid");
  std::string phone = peerText(result, "phone");
  bool valid = peerBool(result, "valid");
  // Both flags have to agree. An absent one reads as 0 or false, so an incomplete result is
  // refused too.
  if (isValid != 1 || !valid) fail(plain);
  std::optional<std::int64_t> number = platform::encoding::signedDecimal(phone);
  if (!number) fail("invalid phone '" + phone + "'");
  return *number;
}

MobOutcome MobAuth(const std::string& opToken, const std::string& op, const std::string& token) {
  MobOutcome outcome;
  try {
    // When this throws, phone keeps its 0, so callers must look at failure before they use the
    // number.
    outcome.phone = askService(opToken, op, token);
  } catch (...) {
    outcome.failure = logra::ErrorText(std::current_exception());
    logra::Catch(std::current_exception(), nullptr);
  }
  return outcome;
}

}  // namespace trov
