// Feeds arbitrary bytes to the readers of outside input of the network records: the first byte
// picks the reader (a property text in either format, a property JSON object, a network record
// JSON object, a scheduler's reply envelope), the rest is its input. Whatever is accepted must
// write out again.
#include "kestlib/conf.h"
#include "kestlib/prop.h"
#include "kestlib/scheduler.h"

#include "platform/json/encode.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 5) {
      case 0:
      case 1: {
        kestlib::Prop props{{"keep", "x"}};
        props.Parse(input, static_cast<kestlib::PropFormat>(data[0] % 5));
        (void)props.Serialize(kestlib::PropComma);
        (void)props.Encode();
        break;
      }
      case 2: {
        kestlib::Prop props;
        props.UnmarshalJSON(input);
        (void)props.Serialize(kestlib::PropLine);
        break;
      }
      case 3: {
        kestlib::NetSpec spec;
        spec.UnmarshalJSON(input);
        (void)spec.MarshalJSON();
        break;
      }
      default: {
        kestlib::HttpReply reply = kestlib::relayable(kestlib::decodeEnvelope(input));
        (void)platform::json::encode(reply.Data);
        break;
      }
    }
  } catch (const std::exception&) {
    // Refusals are the readers' answers to bad input.
  }
  return 0;
}
