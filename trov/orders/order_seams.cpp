#include "trov/orders/order_tasks.h"

#include "trov/networks/sched_tokens.h"

#include <stdexcept>
#include <thread>

namespace trov {

RegistrationSeams serviceSeams() {
  RegistrationSeams seams;
  seams.token = [](const std::string& ident) { return schedulerTokens().Get(ident); };
  seams.post = [](const kestlib::SchedulerAddr&, const std::string&, const std::string&, const DeviceRegistration&) {
    throw std::runtime_error("scheduler device call not available");
  };
  seams.pause = [] { std::this_thread::sleep_for(std::chrono::seconds(60)); };
  return seams;
}

}  // namespace trov
