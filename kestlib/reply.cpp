/*
 * Builds replies and either returns or throws them.
 */
#include "kestlib/reply.h"

namespace kestlib {

// text_ reads the member Mesg, not the moved-from parameter, and so must stay declared after it.
HttpReply::HttpReply(int code, boost::json::value data, std::string mesg)
    : Code(code), Data(std::move(data)), Mesg(std::move(mesg)), text_("HTTP/" + std::to_string(code) + " " + Mesg) {}

HttpReply Reply(int code, boost::json::value data, std::string mesg) {
  return HttpReply(code, std::move(data), std::move(mesg));
}

void Emit(int code, boost::json::value data, std::string mesg) { throw HttpReply(code, std::move(data), std::move(mesg)); }

}  // namespace kestlib
