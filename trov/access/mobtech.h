// The one-click mobile verification: the signed request to the verification service named by
// `mob_url` and the decryption of its answer into the phone number it vouches for.
//
//   trov::MobOutcome m = trov::MobAuth(opToken, op, token);
//   if (m.failure) kestlib::Emit(403, *m.failure, "袤博认证失败");
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace trov {

// The number vouched for, or the failure's text.
struct MobOutcome {
  std::int64_t phone = 0;
  std::optional<std::string> failure;
};

// The signature of `fields`: each written "name=value" (values as they stand), in ascending byte
// order, joined by "&", `secret` appended, as the lowercase hex MD5.
std::string mobSign(const std::map<std::string, std::string>& fields, std::string_view secret);

// The phone number of the answer's `res` (Base64 of the DES-CBC encrypted result, key the first
// 8 bytes of `secret` filled up with zero bytes, `iv` 8 bytes, padding length in the last byte).
// Raises on a bad text, input that is not whole blocks, a padding longer than the result, a
// result that does not decode, one not valid (its JSON text as the error) and a phone that is
// not a signed 64-bit decimal (an optional "+" or "-", then digits).
std::int64_t decodeRes(std::string_view res, std::string_view secret, std::string_view iv);

// Asks the service (`mob_url`, `mob_appkey`, `mob_secret`, `mob_iv`) for the number behind the
// tokens; 9 s for the exchange, at most 1 MiB of answer. Never raises: a failure is logged with
// its call stack and returned.
MobOutcome MobAuth(const std::string& opToken, const std::string& op, const std::string& token);

}  // namespace trov
