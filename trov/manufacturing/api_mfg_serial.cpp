// "/api/mfg/serial": every serial number of a started plan as a CSV download, one per line,
// model-batch-sequence with the sequence from 1 to the planned quantity.
#include "trov/manufacturing/apis.h"

#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "kestlib/unserved.h"
#include "rowkit/rows.h"

#include <fmt/format.h>

#include <charconv>

namespace trov {

// Turns one plan row into a list of serials, sent as plain text and not in the JSON envelope. One
// query finds the batch, model and quantity of a started plan, then a loop computes and writes the
// lines one at a time.
class apiMfgSerial final : public kestlib::API {
 public:
  apiMfgSerial() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    if (call.r.method != "GET") kestlib::methodNotAllowed(call.w);
    const std::int64_t id = call.args.Integer("id");
    std::string batch, model;
    std::int64_t plan = 0;
    // The status condition leaves out pending plans, which get the same 404 as an unknown id.
    if (!rowkit::Scan(db->QueryRow("SELECT batch,model,plan FROM mfg_plan WHERE id=? AND status>0", id), batch, model,
                      plan)) {
      kestlib::Emit(404, nullptr, fmt::format("生产单'{}'不存在或未开始生产", id));
    }
    call.w.header().set("Content-Type", "text/csv");
    call.w.header().set("Content-Disposition", "attachment");
    // Each line is the fixed "<model>-<batch>-" and the sequence number.
    std::string line = fmt::format("{}-{}-", model, batch);
    const std::size_t prefix = line.size();
    char digits[24];
    for (std::int64_t n = 1; n <= plan; ++n) {
      auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
      // Cuts off the previous number and keeps the prefix: M-X-2413-1 goes back to M-X-2413-
      // before 2 is appended.
      line.resize(prefix);
      line.append(digits, end);
      line.push_back('\n');
      call.w.write(line);
    }
    // Ends the request without an envelope, so the body is exactly the lines written; quantity 0
    // gives an empty one.
    kestlib::Emit(0, nullptr, "");
  }
};

void initApiMfgSerial(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiMfgSerial>();
  api->Init("/api/mfg/serial", {
                                   {.Memo = "获取指定生产单的所有序列号"},
                                   {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                   {.Name = "id", .Type = "int", .Memo = "生产单号"},
                                   {.Name = "help", .Type = "bool"},
                               });
  restle::Register(api, tables);
}

}  // namespace trov
