#include "kestlib/api.h"

#include "kestlib/http.h"
#include "kestlib/reply.h"

#include "logra/log.h"
#include "restle/cors.h"
#include "restle/httpgzip.h"

#include "platform/stack/stack.h"

#include <atomic>
#include <memory>

namespace kestlib {
namespace {

// The program logger's output: a logra logger without attributes.
void logRequest(std::string_view line) { logra::Log(line); }

// Runs `body` under `guard` and writes what it raised through `w`.
void finishUnder(Ret& guard, platform::httpd::ResponseWriter& w, const std::function<void()>& body) {
  std::exception_ptr raised;
  try {
    if (body) body();
  } catch (...) {
    raised = std::current_exception();
  }
  guard.finish(raised, w);
}

class ParkedCall final : public Pending {
 public:
  ParkedCall(std::shared_ptr<Ret> guard, std::shared_ptr<platform::httpd::ParkedExchange> exchange)
      : guard_(std::move(guard)), exchange_(std::move(exchange)) {}

  bool Resume(std::function<void()> body) override {
    return exchange_->resume([guard = guard_, body = std::move(body)](platform::httpd::ResponseWriter& w) {
      finishUnder(*guard, w, body);
    });
  }

 private:
  std::shared_ptr<Ret> guard_;
  std::shared_ptr<platform::httpd::ParkedExchange> exchange_;
};

}  // namespace

std::shared_ptr<Pending> Call::Park(PendingOptions options) {
  if (!parker) throw platform::stack::TracedError("this request cannot be parked");
  return parker(std::move(options));
}

void API::ServeHTTP(platform::httpd::ResponseWriter& w, platform::httpd::Request& r) {
  const bool addressControlled = flags_.A != nullptr;
  if (flags_.C && !addressControlled && restle::AllowCORS(w, r)) return;
  std::unique_ptr<restle::gzipResponseWriter> gz;
  if (flags_.G) gz = restle::EnableGZIP(w, r);
  platform::httpd::ResponseWriter& out = gz ? *gz : w;
  {
    // Shared with a parked exchange, which finishes the request later.
    auto guard = std::make_shared<Ret>(out, r, flags_.A, logRequest);
    if (*guard) {
      std::shared_ptr<Pending> parked;
      std::exception_ptr raised;
      try {
        if (flags_.method != nullptr && r.method != flags_.method) Emit(405, nullptr, "method not allowed");
        restle::Result args = Parse(r);
        if (args.Bool("help")) Emit(200, Spec().Mapify(), "");
        if (flags_.checkArgs && !addressControlled) checkArgs(args);
        Call call{out, r, args, {}, {}};
        call.parker = [&](PendingOptions options) -> std::shared_ptr<Pending> {
          if (parked) throw platform::stack::TracedError("the request is parked already");
          platform::httpd::ParkOptions park;
          park.onStop = [guard, onStop = std::move(options.onStop)](platform::httpd::ResponseWriter& w) {
            finishUnder(*guard, w, onStop);
          };
          park.onHangUp = std::move(options.onHangUp);
          parked = std::make_shared<ParkedCall>(guard, out.park(std::move(park)));
          return parked;
        };
        if (flags_.T) call.caller = checkToken(args.String("t"));
        work(call);
      } catch (...) {
        raised = std::current_exception();
      }
      if (!parked) {
        guard->finish(raised);
      } else if (raised) {
        // Parked, then failed: the failure is the reply, unless the request has ended already.
        parked->Resume([raised] { std::rethrow_exception(raised); });
      }
    }
  }
  if (gz) gz->Close();
}

}  // namespace kestlib
