// The WeChat OAuth exchange: an authorisation code of one of the apps of `wx_oauth` traded at
// the API named by `wx_url` for the user's openid and profile.
//
//   trov::WxUser u = trov::WxOAuth(appid, code);
//   if (!u.ok) kestlib::Emit(502, nullptr, "微信认证失败");
#pragma once

#include <boost/json/object.hpp>

#include <map>
#include <string>

namespace trov {

// The user behind a code; `ok` false (and the texts empty) when the exchange failed.
struct WxUser {
  std::string openid;
  std::string nickname;
  std::string avatar;  // URL of the profile picture
  bool ok = false;
};

// The JSON object of a GET of `wx_url` + `path` with the query `values` (in key order,
// form-encoded: a blank as "+", other bytes but letters, digits and "-._~" percent-escaped);
// 10 s, at most 1 MiB. Raises on a transport failure, a status other than 200 ("HTTP/" and the
// status line) and an answer that is no object. Error texts never show the query.
boost::json::object wxGet(const std::string& path, const std::map<std::string, std::string>& values);

// The code exchange and the profile query of `code` for the app `appid`. Never raises: a failure
// is logged as "WxOAuth({{code}}): {{err}}", the code masked, and gives `ok` false.
WxUser WxOAuth(const std::string& appid, const std::string& code);

}  // namespace trov
