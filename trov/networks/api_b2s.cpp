// "/api/b2s": the address ("host:port") of the scheduler that serves a type-B network. Open to
// any client that knows the network number: no token and no CORS answer, every method served.
#include "trov/networks/apis.h"
#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "rowkit/rowkit.h"

#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <string>

namespace trov {
namespace {

class apiB2Sched final : public kestlib::API {
 public:
  apiB2Sched() : API({}) {}

 private:
  void work(kestlib::Call& call) override {
    std::string name = "B:" + std::to_string(call.args.Integer("netid"));
    std::string host;
    std::int64_t port = 0;
    bool found = rowkit::Scan(db->QueryRow("SELECT s.host,s.http_port FROM scheduler s JOIN net_assign n ON n.ident=s.ident "
                                           "WHERE n.name=? AND n.valid=1 LIMIT 1",
                                           name),
                              host, port);
    if (!found) kestlib::Emit(502, nullptr, "无效的网络ID");
    // An IPv6 host is bracketed, so that the port stays apart from the address.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    kestlib::Emit(200, boost::json::string(fmt::format("{}:{}", host, port)), "OK");
  }
};

}  // namespace

void initApiB2Sched(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiB2Sched>();
  api->Init("/api/b2s", {
                            {.Memo = "获取B网调度服务地址"},
                            {.Name = "netid", .Type = "int", .Required = true, .Memo = "网络ID"},
                            {.Name = "help", .Type = "bool"},
                        });
  restle::Register(api, tables);
}

}  // namespace trov
