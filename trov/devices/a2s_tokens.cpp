/*
 * Holds the process-wide token view as a shared pointer to a constant object; readers copy the
 * pointer under the lock and call the view's functions after releasing it.
 */
#include "trov/devices/a2s_tokens.h"

#include <memory>
#include <mutex>

namespace trov {

namespace {

std::mutex viewLock;
std::shared_ptr<const SchedulerTokenView> installed;

std::shared_ptr<const SchedulerTokenView> current() {
  std::lock_guard lock(viewLock);
  return installed;
}

}  // namespace

void useSchedulerTokens(SchedulerTokenView view) {
  auto next = std::make_shared<const SchedulerTokenView>(std::move(view));
  std::lock_guard lock(viewLock);
  installed = std::move(next);
}

std::optional<std::string> schedulerToken(std::string_view ident) {
  // This copy keeps the view alive if another is installed during the lookup.
  auto view = current();
  if (!view || !view->lookup) return std::nullopt;
  return view->lookup(ident);
}

TokenEntries schedulerTokenEntries() {
  auto view = current();
  if (!view || !view->entries) return {};
  return view->entries();
}

}  // namespace trov
