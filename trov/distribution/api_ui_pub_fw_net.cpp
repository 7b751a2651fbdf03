// "/api/ui/pub/fw/net": the devices of a network that a firmware version could go to, each with
// its current version of that firmware, as the network's scheduler reports them.
#include "trov/distribution/apis.h"
#include "trov/distribution/firmware.h"
#include "trov/distribution/fwpub.h"

#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "platform/stack/stack.h"
#include "rowkit/rows.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace trov {

// The scheduler is asked for one version column only, whose name is derived from the firmware
// record that rel_id picks, so the record has to be read before the devices are fetched.
class apiFwNet final : public kestlib::API {
 public:
  apiFwNet() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    requireRight(call.caller, "/release", "您无权发布版本");
    const auto& args = call.args;
    std::string prod;
    // The lines below need a filled prod, so they rely on Emit leaving work when no row is found.
    if (!rowkit::Scan(db->QueryRow("SELECT prod FROM rel_fw WHERE id=?", args.Integer("rel_id")), prod)) {
      kestlib::Emit(404, nullptr, "硬件版本不存在");
    }
    // Without a dot prodPiece would return an empty second piece, and the column asked for would
    // be the bare "props.".
    if (prod.find('.') == std::string::npos) {
      throw platform::stack::TracedError(fmt::format("invalid firmware prod '{}'", prod));
    }
    // A prod of "gw.ble" gives the kind "ble" and the column "props.ble".
    const std::string kind = prodPiece(prod, 1);
    const std::string column = "props." + kind;
    boost::json::array out;
    for (auto& device : getSerialInfo(args.String("network"), args.String("hw_type"), column)) {
      // The version is looked up under the same column name that was passed to getSerialInfo, so
      // the two must stay identical.
      const std::string& version = device[column];
      // A version "1.2" of kind "ble" goes out as "1.2-ble", and a device with an empty version
      // shows "-" without the kind.
      out.push_back({{"serial", device["serial"]},
                     {"type", device["props.type"]},
                     {"ver", version.empty() ? std::string("-") : version + "-" + kind}});
    }
    kestlib::Emit(200, std::move(out), "OK");
  }
};

void initApiFwNet(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiFwNet>();
  api->Init("/api/ui/pub/fw/net", {
                                      {.Memo = "获取网络下的设备"},
                                      {.Name = "help", .Type = "bool"},
                                      {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                      {.Name = "network", .Required = true, .Memo = "网络标识"},
                                      {.Name = "hw_type", .Memo = "设备类型"},
                                      {.Name = "rel_id", .Type = "int", .Required = true, .Memo = "固件版本id"},
                                  });
  restle::Register(api, tables);
}

}  // namespace trov
