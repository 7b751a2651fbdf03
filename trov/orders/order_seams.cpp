#include "trov/orders/order_tasks.h"

#include <thread>

namespace trov {

RegistrationSeams serviceSeams() {
  RegistrationSeams seams;
  // The scheduler tokens and the device call of the scheduler client are wired here.
  seams.token = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  seams.post = [](const std::string&, int, const std::string&, const std::string&, const DeviceRegistration&) {
    throw std::runtime_error("scheduler device call not available");
  };
  seams.pause = [] { std::this_thread::sleep_for(std::chrono::seconds(60)); };
  return seams;
}

}  // namespace trov
