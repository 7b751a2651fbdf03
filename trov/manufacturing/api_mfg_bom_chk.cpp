// "/api/mfg/bom/chk": the check of a BOM workbook, a fresh upload or a stored one, before it is
// saved with its SKU.
#include "trov/manufacturing/apis.h"
#include "trov/manufacturing/objects.h"
#include "trov/manufacturing/private_file.h"
#include "trov/manufacturing/xl_parse.h"

#include "trov/store.h"
#include "trov/upload_store.h"

#include "kestlib/api.h"
#include "kestlib/checks.h"
#include "kestlib/modules.h"
#include "kestlib/reply.h"
#include "kestlib/unserved.h"
#include "logra/catch.h"

#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include <optional>

namespace trov {

// Parses one workbook with ParseBOM and answers the part list it gives. work first settles path,
// either in the upload store or in a private copy filled by getObject, and from there treats both
// alike. A failed parse gives 400, a list with errors gives 406 together with the whole list, and
// a good one 200. Each Emit is relied on to end the call.
class apiMfgBOMChk final : public kestlib::API {
 public:
  apiMfgBOMChk() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    if (!kestlib::hasRight(call.caller.value, "/produce/unit_type")) kestlib::Emit(403, nullptr, "您没有设备型号管理权限");
    if (call.r.method != "POST") kestlib::methodNotAllowed(call.w);
    const std::string material = call.args.String("material");
    const std::string cls = call.args.String("class");
    const std::string bom = call.args.String("bom");

    std::string name = bom;
    std::string path;
    // Declared out here so that the private file's object still lives when ParseBOM opens path;
    // inside the branch it would end before that.
    std::optional<PrivateFile> copy;
    if (bom.starts_with("up:")) {
      name = bom.substr(3);
      kestlib::requirePlainFileName(name);
      if (!inUploadStore(name)) kestlib::Emit(404, nullptr, fmt::format("'{}'不存在（未上传？）", name));
      path = uploadStorePath(name);
    } else {
      kestlib::requirePlainFileName(bom);
      // A stored workbook goes into a file of this request only, not over an upload of that name.
      copy.emplace();
      // For material 200000001 and bom list.xlsx the key is sku/200000001/bom/list.xlsx.
      getObject(fmt::format("sku/{}/bom/{}", material, bom), copy->path());
      path = copy->path();
    }

    BOMCheck check = ParseBOM(*db, path, material, cls, name);
    if (check.error) {
      std::string text = logra::ErrorText(check.error);
      // Keeps the first line of the error text; without a line break find gives npos and substr
      // returns the whole text.
      kestlib::Emit(400, nullptr, text.substr(0, text.find('\n')));
    }
    if (!check.parts.Error().empty()) kestlib::Emit(406, boost::json::value_from(check.parts), "error");
    // An empty list is sent as null instead of an empty array.
    kestlib::Emit(200, check.parts.empty() ? boost::json::value() : boost::json::value_from(check.parts), "OK");
  }
};

void initApiMfgBOMChk(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiMfgBOMChk>();
  api->Init("/api/mfg/bom/chk", {
                                    {.Memo = "检查BOM文件是否正确"},
                                    {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                    {.Name = "material", .Required = true, .Memo = "物料编码"},
                                    {.Name = "class", .Required = true, .Memo = "设备类型"},
                                    {.Name = "bom", .Required = true, .Memo = "已上传的BOM文件名"},
                                    {.Name = "help", .Type = "bool"},
                                });
  restle::Register(api, tables);
}

}  // namespace trov
