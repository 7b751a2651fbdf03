/*
 * Parses "address/prefix" texts into networks and tests addresses against them. Parsing clears the
 * host bits once, and a lookup masks the candidate address the same way, so that membership is a
 * plain comparison of bytes. Both families share one 16-byte array, with a flag telling them
 * apart.
 */
#include "platform/net/cidr.h"

#include "platform/stack/stack.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <charconv>
#include <span>

namespace platform::net {
namespace {

[[noreturn]] void invalid(std::string_view text) {
  throw platform::stack::TracedError("invalid CIDR address: " + std::string(text), 1);
}

// Keeps the first `prefix` bits of `bytes`, clears the rest.
void maskTo(std::span<std::uint8_t> bytes, unsigned prefix) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // With prefix 20 the bytes keep 8, 8, 4 and 0 bits.
    unsigned bitsHere = prefix >= 8 * (i + 1) ? 8 : prefix > 8 * i ? prefix - 8 * static_cast<unsigned>(i) : 0;
    // The low byte of the shifted value is the mask: a shift by 4 gives 0x0ff0, so 0xf0; by 8
    // gives 0xff; by 0 gives 0x00.
    bytes[i] &= static_cast<std::uint8_t>(0xff00u >> bitsHere);
  }
}

}  // namespace

Network Network::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) invalid(text);
  std::string_view host = text.substr(0, slash);
  std::string_view length = text.substr(slash + 1);

  // Decimal digits only, no sign, no leading zero: "/08" and "/+8" are typing errors.
  if (length.empty() || length.size() > 3 || length.find_first_not_of("0123456789") != std::string_view::npos ||
      (length.size() > 1 && length[0] == '0'))
    invalid(text);
  unsigned prefix = 0;
  // At most three digits are left by now, so this can't overflow; the limit of 32 or 128 is
  // checked once the family is known.
  std::from_chars(length.data(), length.data() + length.size(), prefix);

  Network network;
  boost::system::error_code ec;
  if (host.find(':') == std::string_view::npos) {
    auto address = boost::asio::ip::make_address_v4(std::string(host), ec);
    if (ec || prefix > 32) invalid(text);
    auto bytes = address.to_bytes();
    std::copy(bytes.begin(), bytes.end(), network.bytes_.begin());
  } else {
    // A zone ("fe80::1%eth0") names an interface, not a network.
    if (host.find('%') != std::string_view::npos) invalid(text);
    auto address = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec || prefix > 128) invalid(text);
    network.v6_ = true;
    network.bytes_ = address.to_bytes();
  }
  network.prefix_ = prefix;
  maskTo(std::span(network.bytes_).first(network.v6_ ? 16 : 4), prefix);
  return network;
}

bool Network::contains(const boost::asio::ip::address& address) const {
  // Without this test an IPv6 address could be compared with the zero-padded bytes of an IPv4
  // network.
  if (address.is_v6() != v6_) return false;
  // Zeroed because the comparison covers all 16 bytes, and an IPv4 network keeps zeros in the last
  // 12.
  std::array<std::uint8_t, 16> bytes{};
  if (v6_) {
    bytes = address.to_v6().to_bytes();
  } else {
    auto v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
  }
  maskTo(std::span(bytes).first(v6_ ? 16 : 4), prefix_);
  return bytes == bytes_;
}

std::string Network::text() const {
  std::string address;
  if (v6_) {
    address = boost::asio::ip::address_v6(bytes_).to_string();
  } else {
    address = boost::asio::ip::address_v4({bytes_[0], bytes_[1], bytes_[2], bytes_[3]}).to_string();
  }
  return address + "/" + std::to_string(prefix_);
}

bool NetworkSet::contains(const boost::asio::ip::address& address) const {
  // An empty set contains no address; otherwise the search stops at the first network that
  // matches.
  return std::any_of(networks_.begin(), networks_.end(), [&](const Network& n) { return n.contains(address); });
}

}  // namespace platform::net
