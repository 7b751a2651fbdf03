/*
 * Turns an identity's hexadecimal text into its 16 bytes and derives its key from them. Load
 * checks the text, and initalize hands the bytes to fingerPrint before it builds the Ident, so a
 * slot without a usable key raises and no Ident comes back without its key. The derivation keeps
 * its state in local variables and only reads the slot map. String goes the other way, back to
 * text, and leaves the key out.
 */
#include "kestlib/ident.h"

#include "kestlib/rand.h"

#include "platform/crypto/crc64.h"
#include "platform/crypto/hmac.h"
#include "platform/encoding/hex.h"
#include "platform/httpc/url.h"
#include "platform/stack/stack.h"

#include <span>

namespace kestlib {

namespace {

using platform::stack::TracedError;

constexpr std::size_t kKeySize = 1024;
constexpr std::size_t kBlock = 16;

// A query text as URL forms write it: every byte but letters, digits and "-._~" escaped, a
// blank as "+".
std::string formEscape(std::string_view text) {
  std::string escaped = platform::httpc::escape(text);
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    // compare clips at the end of the text, so a tail shorter than three characters just differs.
    // A "%20" in the input has already become "%2520" and stays as it is.
    if (escaped.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

}  // namespace

std::string Ident::String() const {
  std::string out = platform::encoding::hexEncode(uuid);
  if (!prop || prop->empty()) return out;
  std::string encoded;
  for (const auto& [name, values] : *prop) {
    for (const auto& value : values) {
      if (!encoded.empty()) encoded += '&';
      encoded += formEscape(name) + "=" + formEscape(value);
    }
  }
  return out + " (" + encoded + ")";
}

Ident IDManager::Load(std::string_view id, std::optional<URLValues> props) const {
  auto bytes = platform::encoding::hexDecode(id);
  if (!bytes) throw TracedError("IDManager.Load: '" + std::string(id) + "' is not a valid hex string");
  // Decoding accepts any even number of digits, so 30 digits get this far and are refused as 15
  // bytes.
  if (bytes->size() != 16) {
    throw TracedError("IDManager.Load: length of ID must be 16 (got " + std::to_string(bytes->size()) + " bytes)");
  }
  return initalize(*bytes, std::move(props));
}

Ident IDManager::initalize(std::string_view id, std::optional<URLValues> props) const {
  std::string key = fingerPrint(id);
  return Ident{std::string(id), std::move(props), std::move(key)};
}

std::string IDManager::fingerPrint(std::string_view id) const {
  if (id.empty()) throw TracedError("fingerPrint: empty id");
  // The cast keeps a first byte of 0xff at 255 where char is signed; the error text needs the
  // number too.
  unsigned slot = static_cast<unsigned char>(id[0]);
  auto found = find(static_cast<std::uint8_t>(slot));
  if (found == end() || found->second.empty()) throw TracedError("unknown UUID slot " + std::to_string(slot));
  std::string master = found->second;
  if (master.starts_with("0x")) {
    // "0x" alone passed the emptiness test above and decodes to a key of no bytes, which is used
    // as such.
    auto decoded = platform::encoding::hexDecode(std::string_view(master).substr(2));
    if (!decoded) throw TracedError("invalid key for slot " + std::to_string(slot));
    master = std::move(*decoded);
  }

  // Seeding after decoding makes "0x736563726574" and "secret" yield the same key. The seed
  // ignores the id, which enters through the HMAC alone.
  prng generator = NewPRNG(platform::crypto::crc64(master));
  platform::crypto::Hmac mac(platform::crypto::Hash::MD5, master);
  mac.update(id);
  std::string out = mac.current();
  out.reserve(kKeySize);
  std::uint8_t drawn[kBlock];
  // 16 bytes are there already, so 63 rounds of 16 bring the size to exactly 1024.
  while (out.size() < kKeySize) {
    // The HMAC is never reset: each block covers the id and every block drawn so far.
    generator.Read(std::span<std::uint8_t>(drawn, kBlock));
    mac.update(std::string_view(reinterpret_cast<const char*>(drawn), kBlock));
    out += mac.current();
  }
  return out;
}

}  // namespace kestlib
