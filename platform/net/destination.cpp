/*
 * Judges an address by exclusion: it is public unless it falls into a refused range. IPv4-mapped
 * and NAT64 addresses are first reduced to the IPv4 address they carry, so publicV4() and its one
 * table decide for all three spellings. Loopback is tested before the tables, since its answer
 * depends on the caller. The tables are function-local statics, parsed on first use and only read
 * afterwards.
 */
#include "platform/net/destination.h"

#include "platform/net/cidr.h"

#include <array>
#include <string_view>

namespace platform::net {
namespace {

const NetworkSet& refusedV4() {
  static const NetworkSet set = [] {
    NetworkSet s;
    for (std::string_view text : {
             "0.0.0.0/8",        // this network, unspecified
             "10.0.0.0/8",       // private
             "100.64.0.0/10",    // shared address space
             "169.254.0.0/16",   // link-local
             "172.16.0.0/12",    // private
             "192.0.0.0/24",     // protocol assignments
             "192.0.2.0/24",     // documentation
             "192.88.99.0/24",   // 6to4 relay anycast
             "192.168.0.0/16",   // private
             "198.18.0.0/15",    // benchmarking
             "198.51.100.0/24",  // documentation
             "203.0.113.0/24",   // documentation
             "224.0.0.0/4",      // multicast
             "240.0.0.0/4",      // reserved, broadcast
         }) {
      s.add(Network::parse(text));
    }
    return s;
  }();
  return set;
}

const NetworkSet& refusedV6() {
  static const NetworkSet set = [] {
    NetworkSet s;
    for (std::string_view text : {
             "::/96",          // unspecified and IPv4-compatible
             "100::/64",       // discard
             "2001::/23",      // protocol assignments
             "2001:db8::/32",  // documentation
             "2002::/16",      // 6to4
             "3fff::/20",      // documentation
             "5f00::/16",      // segment routing
             "fc00::/7",       // unique local
             "fe80::/10",      // link-local
             "fec0::/10",      // site-local
             "ff00::/8",       // multicast
         }) {
      s.add(Network::parse(text));
    }
    return s;
  }();
  return set;
}

const Network& loopbackV4() {
  static const Network n = Network::parse("127.0.0.0/8");
  return n;
}

bool publicV4(const boost::asio::ip::address_v4& v4, bool allowLoopback) {
  boost::asio::ip::address address(v4);
  if (loopbackV4().contains(address)) return allowLoopback;
  return !refusedV4().contains(address);
}

}  // namespace

bool publicDestination(const boost::asio::ip::address& address, bool allowLoopback) {
  if (address.is_v4()) return publicV4(address.to_v4(), allowLoopback);
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return publicV4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6), allowLoopback);
  std::array<unsigned char, 16> bytes = v6.to_bytes();
  static constexpr std::array<unsigned char, 12> kNat64{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(kNat64.begin(), kNat64.end(), bytes.begin())) {
    // The last four bytes hold the IPv4 address: 64:ff9b::a9fe:a9fe is judged as 169.254.169.254.
    return publicV4(boost::asio::ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]}), allowLoopback);
  }
  // ::1 also lies in ::/96, so asking the table first would refuse it even with allowLoopback.
  if (v6.is_loopback()) return allowLoopback;
  return !refusedV6().contains(address);
}

}  // namespace platform::net
