// Attribute values of log records: a text, a list of lines, a byte string, or what a pointer
// pointed to; and the argument types that log as byte strings and as hexadecimal.
//
//   logra::Log("sent", "bytes", logra::Bytes(frame), "crc", logra::Hex32(crc));
//   logra::LogItem item{now, "m", {{"port", logra::Value("6482")}}};
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace logra {

// A byte string: logged as a hex-and-text dump, filled into a placeholder as lowercase hex.
struct Bytes {
  std::string data;

  Bytes() = default;
  explicit Bytes(std::string_view bytes) : data(bytes) {}
  explicit Bytes(const std::vector<std::uint8_t>& bytes) : data(bytes.begin(), bytes.end()) {}
  bool operator==(const Bytes&) const = default;
};

// Unsigned integers that log as lowercase hexadecimal zero-padded to 2, 4, 8 and 16 digits.
struct Hex8 {
  constexpr explicit Hex8(std::uint8_t v) : value(v) {}
  std::uint8_t value;
};
struct Hex16 {
  constexpr explicit Hex16(std::uint16_t v) : value(v) {}
  std::uint16_t value;
};
struct Hex32 {
  constexpr explicit Hex32(std::uint32_t v) : value(v) {}
  std::uint32_t value;
};
struct Hex64 {
  constexpr explicit Hex64(std::uint64_t v) : value(v) {}
  std::uint64_t value;
};

// One attribute value after conversion.
class Value {
 public:
  using Lines = std::vector<std::string>;
  // What a pointer argument pointed to at the call; no target for a null pointer.
  struct Pointer {
    std::shared_ptr<const Value> target;
    bool operator==(const Pointer& other) const;
  };

  Value() = default;
  Value(std::string text) : kind_(std::move(text)) {}
  Value(const char* text) : kind_(std::string(text != nullptr ? text : "")) {}
  Value(Lines lines) : kind_(std::move(lines)) {}
  Value(Bytes bytes) : kind_(std::move(bytes)) {}
  Value(Pointer pointer) : kind_(std::move(pointer)) {}

  // The held value when it is of that kind, else null.
  const std::string* text() const { return std::get_if<std::string>(&kind_); }
  const Lines* lines() const { return std::get_if<Lines>(&kind_); }
  const Bytes* bytes() const { return std::get_if<Bytes>(&kind_); }
  const Pointer* pointer() const { return std::get_if<Pointer>(&kind_); }

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::string, Lines, Bytes, Pointer> kind_;
};

// Attributes of a record by name; iteration is in byte order of the names.
using Attrs = std::map<std::string, Value, std::less<>>;

}  // namespace logra
