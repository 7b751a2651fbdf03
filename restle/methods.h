// HTTP method names and the bit each known method stands for, as parameter tables list them.
//
//   restle::HttpMethods verbs({"GET", "post"});
//   verbs.Contains("POST");   // true; an empty list contains every known method
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace restle {

// The bits of the nine known methods; a set of methods is their OR.
namespace method {
inline constexpr std::uint16_t GET = 1;
inline constexpr std::uint16_t POST = 2;
inline constexpr std::uint16_t DELETE = 4;
inline constexpr std::uint16_t HEAD = 8;
inline constexpr std::uint16_t OPTIONS = 16;
inline constexpr std::uint16_t PUT = 32;
inline constexpr std::uint16_t PATCH = 64;
inline constexpr std::uint16_t CONNECT = 128;
inline constexpr std::uint16_t TRACE = 256;
// The value of an empty method list: every bit set.
inline constexpr std::uint16_t ALL = 0xFFFF;
}  // namespace method

// One method name, kept as written.
class HttpMethod {
 public:
  HttpMethod() = default;
  // A method is its name, so names convert implicitly.
  HttpMethod(std::string_view name) : name_(name) {}  // NOLINT
  HttpMethod(const char* name) : name_(name) {}       // NOLINT
  HttpMethod(std::string name) : name_(std::move(name)) {}  // NOLINT

  // The bit of the upper-cased name; 0 for a name that is none of the nine known methods.
  std::uint16_t Value() const;
  // The upper-cased name.
  std::string String() const;
  // The name as written.
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A list of method names, as a parameter's `Methods` names them.
class HttpMethods {
 public:
  HttpMethods() = default;
  explicit HttpMethods(std::vector<HttpMethod> members);
  HttpMethods(std::initializer_list<std::string_view> names);

  // The members' bits joined by OR; method::ALL for an empty list; 0 when any member is unknown.
  std::uint16_t Value() const { return value_; }
  // The members' upper-cased names joined by ",".
  std::string String() const;
  // Whether the list's value and `m`'s value share a bit: an empty list contains every known
  // method, and no list contains an unknown one.
  bool Contains(const HttpMethod& m) const { return (value_ & m.Value()) != 0; }
  const std::vector<HttpMethod>& members() const { return members_; }
  bool empty() const { return members_.empty(); }

 private:
  std::vector<HttpMethod> members_;
  std::uint16_t value_ = method::ALL;
};

}  // namespace restle
