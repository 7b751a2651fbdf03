// "/api/device_owner": who holds each of a list of devices now, as the inventory records it
// (the warehouse, or the network a device was shipped to); a part answers for its device.
#include "trov/devices/apis.h"

#include "trov/devices/cache.h"
#include "trov/devices/decimal.h"
#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "rowkit/rows.h"

#include <boost/json/object.hpp>

#include <map>
#include <optional>
#include <string>

namespace trov {
namespace {

// The owner reference of the device that carries `kestID`; "" when there is none.
std::string findDeviceOwner(std::uint32_t kestID) {
  std::string serial = kestID2SN().Get(kestID).value_or("");
  if (serial.empty()) return "";
  std::optional<std::string> ref;
  rowkit::Scan(db->QueryRow("SELECT ref FROM inventory WHERE serial=?", serial), ref);
  return ref.value_or("");
}

// A piece's KestID: its decimal value, read as the registry reads one, within 0 to
// 4294967295, else 0.
std::uint32_t kestIDOf(std::string_view piece) {
  std::int64_t id = decimalOr0(piece);
  return id > 0 && id <= 0xFFFFFFFF ? static_cast<std::uint32_t>(id) : 0;
}

class apiDeviceOwner final : public kestlib::API {
 public:
  apiDeviceOwner() : API({.C = true, .G = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    std::string list = call.args.String("kestid");
    std::map<std::string, std::string> owners;
    for (std::size_t at = 0;;) {
      std::size_t comma = list.find(',', at);
      std::string piece = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      if (!owners.contains(piece)) owners[piece] = findDeviceOwner(kestIDOf(piece));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    boost::json::object data;
    for (auto& [piece, owner] : owners) data[piece] = owner;
    kestlib::Emit(200, std::move(data), "OK");
  }
};

}  // namespace

void initApiDeviceOwner(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiDeviceOwner>();
  api->Init("/api/device_owner", {
                                     {.Memo = "查询设备归属地"},
                                     {.Name = "help", .Type = "bool"},
                                     {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                     {.Name = "kestid", .Required = true, .Memo = "KestID,CSV格式"},
                                 });
  restle::Register(api, tables);
}

}  // namespace trov
