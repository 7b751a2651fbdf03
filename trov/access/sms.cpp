/*
 * Draws one-time codes and posts them to the SMS gateway. sendSMS has createReqBody build the
 * form, adds the credentials and decodes the JSON answer. The boundary is in both the content type
 * and the body, so the two halves of an SmsForm must be sent together. The caller supplies the
 * code and so can keep it for the later check. A refusal by the gateway is returned as a nonzero
 * Error, not thrown.
 */
#include "trov/access/sms.h"

#include "platform/crypto/random.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"
#include "platform/httpc/client.h"
#include "platform/stack/stack.h"
#include "trov/access/peer_json.h"
#include "trov/conf.h"

#include <fmt/format.h>

#include <cstring>

namespace trov {
namespace {

constexpr std::uint32_t kCodes = 1000000;
constexpr std::uint64_t kAnswerLimit = 1 << 20;
constexpr auto kGatewayTimeout = std::chrono::seconds(30);

std::uint32_t randomWord() {
  std::string bytes = platform::crypto::randomBytes(4);
  std::uint32_t word = 0;
  // The machine's byte order does not matter, as the bytes are random.
  std::memcpy(&word, bytes.data(), sizeof word);
  return word;
}

void addField(std::string& body, const std::string& boundary, std::string_view name, std::string_view value) {
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
  body += value;
  body += "\r\n";
}

}  // namespace

std::string codeText(std::uint32_t draw) { return fmt::format("{:06d}", draw); }

std::string drawCode() {
  // Words at or above the largest multiple of 10^6 are drawn again, so no code is likelier.
  constexpr std::uint32_t kLimit = std::numeric_limits<std::uint32_t>::max() / kCodes * kCodes;
  std::uint32_t word;
  // kLimit is 4294 * 10^6 = 4294000000, so just 967296 of the 2^32 words cause another draw.
  do {
    word = randomWord();
  } while (word >= kLimit);
  return codeText(word % kCodes);
}

SmsForm createReqBody(const std::string& mobile, const std::string& code) {
  // 30 bytes make 60 hex digits, within the 70 characters that multipart allows a boundary.
  std::string boundary = platform::encoding::hexEncode(platform::crypto::randomBytes(30));
  SmsForm form{"multipart/form-data; boundary=" + boundary, {}};
  addField(form.body, boundary, "mobile", mobile);
  addField(form.body, boundary, "message", fmt::format("验证码：{}，请于5分钟内输入使用 【{}】", code, cfg.MsgSign));
  form.body += "--" + boundary + "--\r\n";
  return form;
}

lsmReply sendSMS(const std::string& mobile, const std::string& code) {
  SmsForm form = createReqBody(mobile, code);
  platform::httpc::Headers headers;
  headers.add("Content-Type", form.contentType);
  headers.add("Authorization", "Basic " + platform::encoding::base64Encode(cfg.MsgKey));
  platform::httpc::Response answer =
      platform::httpc::call("POST", cfg.MsgUrl, kGatewayTimeout, headers, form.body, kAnswerLimit);
  // Checked before decoding, so an error page is reported by its status and not as bad JSON.
  if (answer.status != 200) throw platform::stack::TracedError(answer.statusLine());
  boost::json::object record = peerObject(answer.body, "SMS gateway answer");
  return {peerInt(record, "Error"), peerText(record, "Msg")};
}

}  // namespace trov
