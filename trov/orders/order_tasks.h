// The background task of a received shipping order: the registration of its devices with the
// scheduler of the client network, or, for an order back to the warehouse, the removal of their
// device files. Started after the order's commit, on a thread of its own; a restart forgets it.
//
//   trov::startOrderTask(orderID, client == trov::kWarehouse);
//   trov::createDevice(orderID, seams);                 // the registration task, run in place
#pragma once

#include "kestlib/scheduler.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace trov {

// One device as it is posted to its scheduler.
struct DeviceRegistration {
  std::uint32_t kestid = 0;
  std::string type;    // the inventory class
  std::string serial;
};

// What the registration task uses of its neighbours.
struct RegistrationSeams {
  // The token the scheduler `ident` last presented; none when it presented none.
  std::function<std::optional<std::string>(const std::string& ident)> token;
  // Posts one device ("t", "network", "kestid", "props") to the scheduler's "/api/device";
  // raises on any failure and on a reply whose code is not 200 (its mesg as the text).
  std::function<void(const kestlib::SchedulerAddr& at, const std::string& token, const std::string& network,
                     const DeviceRegistration& device)>
      post;
  // The pause between two passes over the refused devices.
  std::function<void()> pause;
};

// The seams of the running service: the scheduler tokens, the scheduler device call (9 s) and
// a pause of 60 s.
RegistrationSeams serviceSeams();

// The registration task of order `orderID`: each device of its items with a KestID is posted;
// the refused ones are posted again after each pause until none is left. Everything is logged,
// nothing raised.
void createDevice(std::int64_t orderID, const RegistrationSeams& seams = serviceSeams());

// The removal task: the device files of the order's serials that have a KestID. Logged, never
// raised; a failure ends it.
void removeDevice(std::int64_t orderID);

// Runs the removal (`removal`) or registration task of `orderID` on a detached thread.
void startOrderTask(std::int64_t orderID, bool removal);

}  // namespace trov
