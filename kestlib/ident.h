// Identities and identity keys. An identity is 16 bytes written as 32 hexadecimal digits whose
// first byte is its slot (255 for user accounts, the factory slot 0 to 254 for schedulers);
// from an identity and the master key of its slot a 1024-byte identity key is derived, the same
// every time, never stored.
//
//   kestlib::IDManager ids{{255, "0xa1b2..."}};        // the configuration key id_mgr
//   kestlib::Ident who = ids.Load("ff00...00");        // who.key: 1024 bytes
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestlib {

// URL query values: a name with its texts.
using URLValues = std::map<std::string, std::vector<std::string>>;

struct Ident {
  std::string uuid;  // 16 bytes; the first is the slot
  std::optional<URLValues> prop;
  std::string key;   // 1024 bytes

  // The 32 lowercase hexadecimal digits of `uuid`; when `prop` names at least one value, followed
  // by a blank and its URL-encoded form in parentheses ("…ff (a=1&b=x+y)", names in order).
  std::string String() const;
};

// Slot to master-key text. A text "0x" followed by hexadecimal digits (either case) stands for
// the bytes they encode; any other text for its own bytes ("0X…" too); an empty text is no key.
// Filled once from the configuration and only read afterwards, so any number of threads may
// derive keys at once.
class IDManager : public std::map<std::uint8_t, std::string> {
 public:
  using std::map<std::uint8_t, std::string>::map;

  // The identity of the 32 hexadecimal digits `id` (either case) with `props` and its key.
  // Raises platform::stack::TracedError "IDManager.Load: '<id>' is not a valid hex string",
  // "IDManager.Load: length of ID must be 16 (got <n> bytes)", or fingerPrint's errors.
  Ident Load(std::string_view id, std::optional<URLValues> props = std::nullopt) const;

  // The 1024-byte identity key of `id` (at least one byte). The seed is the CRC-64 (ISO) of the
  // master key; the output starts with the HMAC-MD5 of `id` under the master key, and each
  // further 16 bytes are that same HMAC's running value after 16 more bytes of the seeded
  // generator `prng` were added to it. Raises "unknown UUID slot <n>" when the slot has no key,
  // "invalid key for slot <n>" for a "0x" text that is not hexadecimal. No key text ever
  // appears in an error.
  std::string fingerPrint(std::string_view id) const;

 private:
  Ident initalize(std::string_view id, std::optional<URLValues> props) const;
};

}  // namespace kestlib
