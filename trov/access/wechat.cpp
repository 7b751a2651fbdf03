/*
 * Trades a WeChat login code for the user's profile in two GET requests: the first gives an access
 * token and openid, the second uses them to read the profile. Both go through wxGet, which checks
 * transport, status and JSON form, and then through checkErrcode, which checks WeChat's own
 * result. Failures travel as exceptions up to WxOAuth, which logs them and returns a user with ok
 * false. The API address and the app secrets are read from the shared cfg at each call.
 */
#include "trov/access/wechat.h"

#include "platform/httpc/client.h"
#include "platform/httpc/url.h"
#include "platform/stack/stack.h"
#include "trov/access/peer_json.h"
#include "trov/conf.h"
#include "trov/log.h"

#include <fmt/format.h>

namespace trov {
namespace {

constexpr std::uint64_t kAnswerLimit = 1 << 20;
// Applies to each request, so a login with its two requests can wait about twice as long.
constexpr auto kWeChatTimeout = std::chrono::seconds(10);

// Fails with "<errcode> <errmsg>" when the answer carries an error code.
void checkErrcode(const boost::json::object& reply) {
  // WeChat reports a refusal inside an answer of status 200, so the status check in wxGet does not
  // notice it.
  std::int64_t errcode = peerInt(reply, "errcode");
  if (errcode != 0) throw platform::stack::TracedError(fmt::format("{} {}", errcode, peerText(reply, "errmsg")));
}

}  // namespace

boost::json::object wxGet(const std::string& path, const std::map<std::string, std::string>& values) {
  // The values go out as an HTML form writes them: a blank is "+".
  std::string url = platform::httpc::withQuery(cfg.WxUrl + path, {values.begin(), values.end()},
                                               platform::httpc::QueryEscape::Form);
  platform::httpc::Response answer = platform::httpc::call("GET", url, kWeChatTimeout, {}, {}, kAnswerLimit);
  // Names the status line only; the URL would carry the app secret or the access token into the
  // log.
  if (answer.status != 200) throw platform::stack::TracedError("HTTP/" + answer.statusLine());
  return peerObject(answer.body, "WeChat answer");
}

WxUser WxOAuth(const std::string& appid, const std::string& code) {
  try {
    auto secret = cfg.WxOAuth.find(appid);
    // An unknown app and one with an empty secret both end here, before any request is sent.
    if (secret == cfg.WxOAuth.end() || secret->second.empty()) throw platform::stack::TracedError("AppID未定义");
    boost::json::object exchange = wxGet("/sns/oauth2/access_token", {{"appid", appid},
                                                                      {"code", code},
                                                                      {"grant_type", "authorization_code"},
                                                                      {"secret", secret->second}});
    // Must come before the profile request, which needs the token and openid of a successful
    // exchange.
    checkErrcode(exchange);
    boost::json::object profile =
        wxGet("/sns/userinfo", {{"access_token", peerText(exchange, "access_token")}, {"openid", peerText(exchange, "openid")}});
    checkErrcode(profile);
    return {peerText(profile, "openid"), peerText(profile, "nickname"), peerText(profile, "headimgurl"), true};
  } catch (const std::exception& e) {
    // The code is a credential for a few minutes: it is not logged in the clear.
    logger("WxOAuth({{code}}): {{err}}", "code", std::string("***"), "err", std::string(e.what()));
  }
  return {};
}

}  // namespace trov
