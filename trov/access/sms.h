// One-time codes sent by SMS: the draw of a code, the gateway's multipart form and the call of
// the gateway named by `msg_url`.
//
//   std::string code = trov::drawCode();                  // "004217"
//   trov::lsmReply answer = trov::sendSMS("13800000001", code);
//   if (answer.Error != 0) ...refused by the gateway...
#pragma once

#include <cstdint>
#include <string>

namespace trov {

// The gateway's answer.
struct lsmReply {
  std::int64_t Error = 0;  // 0: sent
  std::string Msg;
};

// A form ready to post: its Content-Type and its body.
struct SmsForm {
  std::string contentType;  // "multipart/form-data; boundary=<boundary>"
  std::string body;
};

// `draw` (below 10^6) as the six decimal digits of a code, with leading zeros.
std::string codeText(std::uint32_t draw);

// A code drawn uniformly below 10^6 from the cryptographic random source, as `codeText`.
std::string drawCode();

// The gateway's multipart form of a fresh random boundary with the fields "mobile" = `mobile`
// and "message" = the text of `code` signed with `msg_sign`, in that order.
SmsForm createReqBody(const std::string& mobile, const std::string& code);

// Posts the form of `mobile` and `code` to `msg_url` (30 s for the whole exchange, Basic
// authorization of `msg_key`, at most 1 MiB of answer) and gives the gateway's answer. Raises
// on a transport failure, a status other than 200 (its status line as the text) and an answer
// that does not decode.
lsmReply sendSMS(const std::string& mobile, const std::string& code);

}  // namespace trov
