#include "trov/manufacturing/objects.h"

#include "platform/stack/stack.h"

namespace trov {
namespace {

// The service's object-store client is not in the build yet: until it is, every operation
// fails as it does with an unconfigured store, before anything is read or written.
[[noreturn]] void unavailable() { throw platform::stack::TracedError("object store not configured", 1); }

}  // namespace

std::vector<std::string> listObjects(const std::string&, int) { unavailable(); }
void putObject(const std::string&, const std::string&) { unavailable(); }
void getObject(const std::string&, const std::string&) { unavailable(); }
void deleteObject(const std::string&) { unavailable(); }

}  // namespace trov
