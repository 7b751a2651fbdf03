// Roles: bits 40-46 of a role set, each with its caption. Accounts carry role sets, tokens are
// issued with them, and handlers test a caller's bits against the roles allowed to act.
//
//   kestlib::Role mask = kestlib::RoleAdmin | kestlib::RoleManager;
//   if (kestlib::Role(caller).Is(mask)) ...;   std::vector<std::string> c = mask.Caption();
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestlib {

class Role {
 public:
  constexpr Role() = default;
  constexpr Role(std::uint64_t bits) : bits_(bits) {}

  constexpr std::uint64_t bits() const { return bits_; }

  // The captions of the defined roles whose bit is set, in byte order of their UTF-8 text;
  // bits that carry no role are ignored.
  std::vector<std::string> Caption() const;

  // One object {"id": the role's bit value, "name": its caption} per defined role whose bit is
  // set, by bit number; null (not an empty array) when none is set.
  boost::json::value Values() const;

  // True when this set and `mask` share at least one bit: the rights test.
  constexpr bool Is(Role mask) const { return (bits_ & mask.bits_) != 0; }

  constexpr Role operator|(Role other) const { return Role(bits_ | other.bits_); }
  constexpr bool operator==(const Role&) const = default;

 private:
  std::uint64_t bits_ = 0;
};

inline constexpr Role RoleAdmin{std::uint64_t{1} << 40};        // 管理员
inline constexpr Role RoleManager{std::uint64_t{1} << 41};      // 项目经理
inline constexpr Role RoleOperator{std::uint64_t{1} << 42};     // 运维人员
inline constexpr Role RoleDeveloper{std::uint64_t{1} << 43};    // 研发人员
inline constexpr Role RoleProduction{std::uint64_t{1} << 44};   // 产线人员
inline constexpr Role RoleCameraAdmin{std::uint64_t{1} << 45};  // 相机管理员
inline constexpr Role RoleCustomer{std::uint64_t{1} << 46};     // 客户

// Every defined single-bit role value with its caption.
const std::map<std::uint64_t, std::string>& RoleNames();

}  // namespace kestlib
