/*
 * Does the work that follows an order on a detached thread: posting its devices to the scheduler
 * of the client network, or removing their device files. Both tasks read the order's data from the
 * database by its id, so the order must be committed before they start. They catch what the work
 * raises, because an exception that leaves a thread function ends the process.
 */
#include "trov/orders/order_tasks.h"

#include "trov/devices/cache.h"
#include "trov/devices/device.h"
#include "trov/log.h"
#include "trov/store.h"

#include "logra/catch.h"
#include "rowkit/rows.h"

#include <fmt/format.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace trov {
namespace {

void registration(std::int64_t orderID, const RegistrationSeams& seams) {
  std::string ident, network;
  // When the client has no valid network row, both texts stay empty, and the empty `ident` then
  // counts as having no token.
  rowkit::Scan(db->QueryRow("SELECT n.ident,n.name FROM orders o JOIN net_assign n ON n.name=o.client AND n.valid=1 "
                            "WHERE o.id=? LIMIT 1",
                            orderID),
               ident, network);
  std::optional<std::string> token = ident.empty() ? std::nullopt : seams.token(ident);
  if (!token) {
    logger("Create device token load err order [{{oid}}]", "oid", orderID);
    return;
  }
  rowkit::Records schedulers = rowkit::FetchRows(db->Query("SELECT ident,host,http_port FROM scheduler WHERE ident=?", ident));
  // Raised out of the task and logged by `createDevice`; no device has been posted by then.
  if (schedulers.empty()) throw std::runtime_error(fmt::format("scheduler '{}' not found", ident));
  const kestlib::SchedulerAddr at = kestlib::schedulerAddr(schedulers.front());
  std::vector<DeviceRegistration> pending;
  for (const auto& row : rowkit::FetchRows(db->Query(
           "SELECT i.class,i.serial FROM order_item oi JOIN inventory i ON i.serial=oi.serial WHERE oi.order_id=?",
           orderID))) {
    // A serial without a KestID is left out before the first pass, so it cannot keep the loop
    // below running.
    if (auto kestid = sn2KestID().Get(row.Str("serial"))) pending.push_back({*kestid, row.Str("class"), row.Str("serial")});
  }
  // Passes over the refused devices until none is left, pausing before each pass but the first. If
  // one of three devices fails once, the second pass comes after one pause and posts that device
  // alone.
  for (bool first = true; !pending.empty(); first = false) {
    if (!first) seams.pause();
    std::vector<DeviceRegistration> refused;
    for (const auto& device : pending) {
      try {
        seams.post(at, *token, network, device);
        logger("Create success kestid [{{lid}}]", "lid", device.kestid);
      } catch (...) {
        // The catch stands inside the device loop, so one refusal does not keep the other devices
        // from being posted.
        logra::Catch(std::current_exception(), nullptr, "order_id", orderID, "kestid", device.kestid);
        refused.push_back(device);
      }
    }
    pending = std::move(refused);
  }
}

}  // namespace

void createDevice(std::int64_t orderID, const RegistrationSeams& seams) {
  try {
    registration(orderID, seams);
  } catch (...) {
    logra::Catch(std::current_exception(), nullptr, "order-id", orderID);
  }
}

void removeDevice(std::int64_t orderID) {
  try {
    for (const auto& row : rowkit::FetchRows(db->Query("SELECT serial FROM order_item WHERE order_id=?", orderID))) {
      // A serial without a KestID has no device file to look for and is passed over.
      if (auto kestid = sn2KestID().Get(row.Str("serial"))) device{.KestID = *kestid}.Remove();
    }
  } catch (...) {
    logra::Catch(std::current_exception(), nullptr, "order-id", orderID);
  }
}

void startOrderTask(std::int64_t orderID, bool removal) {
  // Both values are captured by copy, because the detached thread may run on after this call has
  // returned.
  std::thread([orderID, removal] {
    if (removal) {
      removeDevice(orderID);
    } else {
      createDevice(orderID);
    }
  }).detach();
}

}  // namespace trov
