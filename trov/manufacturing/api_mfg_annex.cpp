// "/api/mfg/annex": places a stored SKU or plan document in the upload store and answers its
// download link.
#include "trov/manufacturing/apis.h"
#include "trov/manufacturing/documents.h"
#include "trov/manufacturing/objects.h"

#include "trov/upload_store.h"

#include "kestlib/api.h"
#include "kestlib/checks.h"
#include "kestlib/modules.h"
#include "kestlib/reply.h"
#include "kestlib/unserved.h"

#include <boost/json/string.hpp>
#include <fmt/format.h>

namespace trov {

// Answers a GET with the download link of one file. A name with up: counts as uploaded and gets
// its link at once; another name is first fetched by getObject into the upload store under that
// same name. work checks the right, then the method, then the name, and relies on Emit and
// methodNotAllowed not returning after a refusal.
class apiMfgAnnex final : public kestlib::API {
 public:
  apiMfgAnnex() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    if (!kestlib::hasRight(call.caller.value, "produce")) kestlib::Emit(403, nullptr, "您没有生产资料查阅权限");
    if (call.r.method != "GET") kestlib::methodNotAllowed(call.w);
    const auto& args = call.args;
    std::string file = args.String("file");
    if (file.starts_with("up:")) {
      // up:a.pdf becomes a.pdf; the prefix is no part of the stored name.
      file.erase(0, 3);
      kestlib::requirePlainFileName(file);
    } else {
      // The name goes into both the object key and the local path, so one with a slash must be
      // refused before either is built.
      kestlib::requirePlainFileName(file);
      const std::string kind = args.String("kind");
      // With storage mfg, plan 3, kind docs and file a.pdf the key is mfg/3/docs/a.pdf. The check
      // on storage leaves sku as the other choice.
      const std::string key = args.String("storage") == "mfg"
                                  ? fmt::format("mfg/{}/{}/{}", args.Integer("plan"), kind, file)
                                  : fmt::format("sku/{}/{}/{}", args.String("material"), kind, file);
      getObject(key, uploadStorePath(file));
    }
    kestlib::Emit(200, boost::json::string(downloadLink(file)), "OK");
  }
};

void initApiMfgAnnex(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiMfgAnnex>();
  api->Init("/api/mfg/annex",
            {
                {.Memo = "获取生产资料文件"},
                {.Name = "t", .Required = true, .Memo = "访问令牌"},
                {.Name = "material", .Memo = "物料编码"},
                {.Name = "plan", .Type = "int", .Memo = "生产单ID"},
                {.Name = "storage", .Required = true,
                 .Check = kestlib::oneOf({"mfg", "sku"}, "'{}'不是合法的'storage'", "'sku'或'mfg'"), .Memo = "存储区名称"},
                {.Name = "kind", .Required = true,
                 .Check = kestlib::oneOf({"bom", "docs"}, "'{}'不是合法的'kind'", "'bom'或'docs'"), .Memo = "文件类型"},
                {.Name = "file", .Required = true, .Memo = "资料文件名"},
                {.Name = "help", .Type = "bool"},
            });
  restle::Register(api, tables);
}

}  // namespace trov
