#include "kestlib/api.h"

#include "kestlib/http.h"
#include "kestlib/reply.h"

#include "logra/log.h"
#include "restle/cors.h"
#include "restle/httpgzip.h"

#include <memory>

namespace kestlib {
namespace {

// The program logger's output: a logra logger without attributes.
void logRequest(std::string_view line) { logra::Log(line); }

}  // namespace

void API::ServeHTTP(platform::httpd::ResponseWriter& w, platform::httpd::Request& r) {
  const bool addressControlled = flags_.A != nullptr;
  if (flags_.C && !addressControlled && restle::AllowCORS(w, r)) return;
  std::unique_ptr<restle::gzipResponseWriter> gz;
  if (flags_.G) gz = restle::EnableGZIP(w, r);
  platform::httpd::ResponseWriter& out = gz ? *gz : w;
  {
    Ret guard(out, r, flags_.A, logRequest);
    if (guard) {
      guard.run([&] {
        if (flags_.method != nullptr && r.method != flags_.method) Emit(405, nullptr, "method not allowed");
        restle::Result args = Parse(r);
        if (args.Bool("help")) Emit(200, Spec().Mapify(), "");
        if (flags_.checkArgs && !addressControlled) checkArgs(args);
        Call call{out, r, args, {}};
        if (flags_.T) call.caller = checkToken(args.String("t"));
        work(call);
      });
    }
  }
  if (gz) gz->Close();
}

}  // namespace kestlib
