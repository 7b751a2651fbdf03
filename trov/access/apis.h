// The start-up functions of the identity and access APIs: each builds its handler's parameter
// table and registers the handler. `trov::registerApis` runs them in a fixed order.
//
//   trov::initApiLogin();                  // on the process-wide route table
//   trov::initApiLogin({&testRouter});     // on a route table of a test
#pragma once

#include "restle/register.h"

namespace trov {

// "/api/ui/menu": the caller's menu tree of one front-end (api_ui_menu.cpp).
void initApiUIMenu(const restle::RouteTables& tables = {});
// "/api/ui/roles": the seven roles with their captions (api_ui_roles.cpp).
void initApiRoles(const restle::RouteTables& tables = {});
// "/api/login": login by password or one-time code (api_login.cpp).
void initApiLogin(const restle::RouteTables& tables = {});
// "/api/token": a new token for a valid one (api_token.cpp).
void initApiToken(const restle::RouteTables& tables = {});
// "/api/logout": ends a token's session (api_logout.cpp).
void initApiLogout(const restle::RouteTables& tables = {});
// "/api/set/password": changes the caller's password (api_set_password.cpp).
void initApiSetPassword(const restle::RouteTables& tables = {});
// "/api/auth": who a token belongs to and which roles it carries, for peers (api_auth.cpp).
void initApiAuth(const restle::RouteTables& tables = {});
// "/api/access": the system token for a scheduler that proves itself (api_access.cpp).
void initApiAccess(const restle::RouteTables& tables = {});

// "/api/sendsms": a one-time code sent by SMS (api_sendsms.cpp).
void initApiSendSMS(const restle::RouteTables& tables = {});

// "/api/register": a customer account for a proved mobile number (api_register.cpp).
void initApiRegister(const restle::RouteTables& tables = {});

// "/api/avatar": the caller's avatar picture, read or replaced (api_avatar.cpp).
void initApiAvatar(const restle::RouteTables& tables = {});

// "/api/ui/users": the paged list of user accounts (api_ui_users.cpp).
void initApiUsers(const restle::RouteTables& tables = {});

// "/api/login/mob": login by one-click mobile verification (api_login_mob.cpp).
void initApiMobLogin(const restle::RouteTables& tables = {});
// "/api/login/wx": login by WeChat OAuth (api_login_wx.cpp).
void initApiWxLogin(const restle::RouteTables& tables = {});

}  // namespace trov
