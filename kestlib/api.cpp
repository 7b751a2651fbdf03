#include "kestlib/api.h"

#include "kestlib/http.h"
#include "kestlib/reply.h"

#include "logra/log.h"
#include "platform/form/multipart.h"
#include "restle/cors.h"
#include "restle/httpgzip.h"

#include "platform/stack/stack.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

namespace kestlib {
namespace {

// The program logger's output: a logra logger without attributes.
void logRequest(std::string_view line) { logra::Log(line); }

// Raises HttpReply {503, that error as a one-text list, "服务繁忙，请稍后重试"} when the
// request's form could not be read for lack of memory (the server holds too much for other
// requests now). Every route refuses such a request, those that skip the argument check too:
// the fields it carries were never read.
void checkFormRead(const restle::Result& args) {
  const auto& errs = args.Errs();
  if (std::find(errs.begin(), errs.end(), platform::form::kNoMemory) == errs.end()) return;
  Emit(503, boost::json::array{boost::json::value(platform::form::kNoMemory)}, "服务繁忙，请稍后重试");
}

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
    Ret local(out, r, flags_.A, logRequest);
    if (local) {
      // Only a request that parks needs its guard beyond this call: parking moves the guard to
      // the heap, shared with the parked exchange, which finishes the request later.
      struct Parking {
        Ret& local;
        platform::httpd::ResponseWriter& out;
        std::shared_ptr<Ret> shared;
        std::shared_ptr<Pending> parked;
        Ret& guard() { return shared ? *shared : local; }
      } parking{local, out, nullptr, nullptr};
      std::exception_ptr raised;
      std::optional<HttpReply> replied;  // the usual end, taken without raising it again
      try {
        if (flags_.method != nullptr && r.method != flags_.method) Emit(405, nullptr, "method not allowed");
        restle::Result args = Parse(r);
        checkFormRead(args);
        if (args.Bool("help")) Emit(200, Spec().Mapify(), "");
        if (flags_.checkArgs && !addressControlled) checkArgs(args);
        Call call{out, r, args, {}, {}};
        // One pointer: small enough for std::function to hold without allocating.
        call.parker = [p = &parking](PendingOptions options) -> std::shared_ptr<Pending> {
          if (p->parked) throw platform::stack::TracedError("the request is parked already");
          if (!p->shared) p->shared = std::make_shared<Ret>(std::move(p->local));
          platform::httpd::ParkOptions park;
          park.onStop = [guard = p->shared, onStop = std::move(options.onStop)](platform::httpd::ResponseWriter& w) {
            finishUnder(*guard, w, onStop);
          };
          park.onHangUp = std::move(options.onHangUp);
          p->parked = std::make_shared<ParkedCall>(p->shared, p->out.park(std::move(park)));
          return p->parked;
        };
        if (flags_.T) call.caller = checkToken(args.String("t"));
        work(call);
      } catch (HttpReply& reply) {
        if (parking.parked) {
          raised = std::current_exception();
        } else {
          replied.emplace(std::move(reply));
        }
      } catch (...) {
        raised = std::current_exception();
      }
      if (!parking.parked && replied) {
        parking.guard().finish(std::move(*replied));
      } else if (!parking.parked) {
        parking.guard().finish(raised);
      } else if (raised) {
        // Parked, then failed: the failure is the reply, unless the request has ended already.
        parking.parked->Resume([raised] { std::rethrow_exception(raised); });
      }
    }
  }
  if (gz) gz->Close();
}

}  // namespace kestlib
