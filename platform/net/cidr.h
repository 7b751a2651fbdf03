// Address networks written as an address with a prefix length, and sets of them, for the
// address control of the routes that only local or listed hosts may call.
//
//   auto net = platform::net::Network::parse("10.1.0.0/16");
//   net.contains(boost::asio::ip::make_address("10.1.2.3"));   // true
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net {

// One IPv4 or IPv6 network. Host bits given in the text are cleared, as the common parsers do:
// "192.168.1.7/24" is the network 192.168.1.0/24.
class Network {
 public:
  // The network of `text`, "address/prefix" with a prefix of 0-32 (IPv4) or 0-128 (IPv6) in
  // decimal; raises a platform::stack::TracedError "invalid CIDR address: <text>" otherwise.
  static Network parse(std::string_view text);

  // Whether `address` lies in this network; IPv4 addresses belong only to IPv4 networks and IPv6
  // addresses (IPv4-mapped ones included) only to IPv6 networks.
  bool contains(const boost::asio::ip::address& address) const;

  // "network-address/prefix", e.g. "192.168.1.0/24".
  std::string text() const;

  bool operator==(const Network&) const = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};  // the first 4 for IPv4
  unsigned prefix_ = 0;
};

// A list of networks in the order they were added.
class NetworkSet {
 public:
  void add(const Network& network) { networks_.push_back(network); }
  // Whether any network of the set contains `address`.
  bool contains(const boost::asio::ip::address& address) const;
  const std::vector<Network>& networks() const { return networks_; }

 private:
  std::vector<Network> networks_;
};

}  // namespace platform::net
