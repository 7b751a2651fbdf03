// The network grants of a caller as the device views read them, and the display titles of
// networks.
//
//   trov::NetAAuth auth = trov::getNetAAuth(caller.login());   // 404 without any grant
//   if (!trov::grantsDevice(auth, kestID)) kestlib::Emit(403, nullptr, "您无权查看改设备");
#pragma once

#include "rankbag/set.h"

#include <cstdint>
#include <string>
#include <vector>

namespace trov {

struct NetAAuth {
  std::vector<std::string> names;  // the granted network names, in the database's order
  bool all = false;                // a grant "%": every network
};

// The `spec`s of the `net_auth` rows of the account with login `login`, read up to the first
// "%" (which sets `all`). Raises {404, [], "您的网络授权为空"} when the account has none.
NetAAuth getNetAAuth(std::uint64_t login);

// A new set holding the union of the network groups' sets of `names` (names without a key add
// nothing).
rankbag::SetPtr networksUnion(const std::vector<std::string>& names);

// Whether `auth` covers the device `kestID`: always for every network, else when one of the
// granted networks' sets holds it.
bool grantsDevice(const NetAAuth& auth, std::uint32_t kestID);

// The title of the valid `net_assign` row named `name`, "" when there is none; read once per
// name for the life of the process (the empty answers too). A database error is raised.
std::string getNetworkTitle(const std::string& name);

}  // namespace trov
