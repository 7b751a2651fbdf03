// "/api/ui/nets/topology": the topology of one network as its scheduler reports it, with the
// network's station and camera counts added as "summary".
#include "trov/networks/apis.h"
#include "trov/networks/sched_addr.h"
#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/prop.h"
#include "kestlib/reply.h"
#include "kestlib/scheduler.h"
#include "platform/json/tree.h"
#include "platform/stack/stack.h"
#include "rowkit/rowkit.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>

namespace trov {
namespace {

// The properties of the `net_assign` row named `network`, live or not; none when there is no
// such row or its props cannot be read.
kestlib::Prop storedProps(const std::string& network) {
  kestlib::Prop props;
  rowkit::Records rows = rowkit::FetchRows(db->Query("SELECT props FROM net_assign WHERE name=? LIMIT 1", network));
  if (rows.empty()) return props;
  try {
    props.UnmarshalJSON(rows.front().Str("props"));
  } catch (const std::exception&) {
    return {};
  }
  return props;
}

class apiTopology final : public kestlib::API {
 public:
  apiTopology() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    const std::string token = call.args.String("t");
    const std::string network = call.args.String("network");
    SchedulerLogin at = getSchedulerAddr(token, network);
    kestlib::HttpReply envelope = askScheduler(
        at, {.path = {"api", "topology"}, .query = {{"network", network}}, .timeout = kViewCallTimeout});
    auto* data = envelope.Data.if_object();
    if (data == nullptr) {
      throw platform::stack::TracedError("scheduler '" + at.addr.ident + "': topology is not an object");
    }
    kestlib::Prop props = storedProps(network);
    auto value = [&](const char* key) {
      auto found = props.find(key);
      return found != props.end() ? found->second : std::string();
    };
    (*data)["summary"] = boost::json::array{
        boost::json::object{{"title", "基站"}, {"value", value("cnt_t_station")}},
        boost::json::object{{"title", "红外相机"}, {"value", value("cnt_t_camera")}},
    };
    *data = platform::json::sortedObject(std::move(*data));  // a map: keys in byte order
    kestlib::relay(std::move(envelope));
  }
};

}  // namespace

void initApiTopology(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiTopology>();
  api->Init("/api/ui/nets/topology", {
                                         {.Memo = "获取网络拓扑"},
                                         {.Name = "help", .Type = "bool"},
                                         {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                         {.Name = "network", .Required = true, .Memo = "网络标识"},
                                     });
  restle::Register(api, tables);
}

}  // namespace trov
