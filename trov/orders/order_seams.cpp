/*
 * Binds the hooks of the registration task to the running service: the scheduler tokens, the
 * device call and a real pause. The task reaches them through the seams alone, so a caller can
 * pass others.
 */
#include "trov/orders/order_tasks.h"

#include "trov/devices/a2s.h"
#include "trov/networks/sched_tokens.h"

#include <stdexcept>
#include <thread>

namespace trov {

RegistrationSeams serviceSeams() {
  RegistrationSeams seams;
  seams.token = [](const std::string& ident) { return schedulerTokens().Get(ident); };
  seams.post = [](const kestlib::SchedulerAddr& at, const std::string& token, const std::string& network,
                  const DeviceRegistration& device) {
    kestlib::HttpReply reply = a2s::registerDevice(at, token, network, device.kestid, device.type, device.serial);
    // The task counts a device as refused when `post` raises, so a reply with another code has to
    // become an exception.
    if (reply.Code != 200) throw std::runtime_error(reply.Mesg);
  };
  seams.pause = [] { std::this_thread::sleep_for(std::chrono::seconds(60)); };
  return seams;
}

}  // namespace trov
