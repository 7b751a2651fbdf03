// The serial-text rule by which every part of the service takes a serial number apart again
// and finds its manufacturing plan: model, batch and sequence number joined by "-", where the
// model may itself contain "-".
//
//   auto s = trov::splitSerial("A-1-2381-7");   // model "A-1", batch "2381", seq "7"
//   if (!s) ...;                                 // "2381-7" names no plan
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trov {

struct SerialText {
  std::string model;  // every field before the batch, joined again with "-"
  std::string batch;  // the second-to-last field
  std::string seq;    // the last field
};

// `serial` split at every "-", empty fields kept; nothing when it names no plan: fewer than
// three fields, or an empty batch (which only plans not yet started have).
std::optional<SerialText> splitSerial(std::string_view serial);

}  // namespace trov
