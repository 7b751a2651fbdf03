/*
 * Maps method names to bits, ignoring ASCII case, and folds a list of names into one mask when the
 * list is built. Contains() then needs only an AND with the bit of the name asked for.
 */
#include "restle/methods.h"

#include <array>
#include <utility>

namespace restle {
namespace {

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 9> kMethods = {{
    {"GET", method::GET},
    {"POST", method::POST},
    {"DELETE", method::DELETE},
    {"HEAD", method::HEAD},
    {"OPTIONS", method::OPTIONS},
    {"PUT", method::PUT},
    {"PATCH", method::PATCH},
    {"CONNECT", method::CONNECT},
    {"TRACE", method::TRACE},
}};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only `name` is upper-cased, so entries of the table must be written in capitals to match.
bool equalsUpper(std::string_view name, std::string_view known) {
  if (name.size() != known.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (upper(name[i]) != known[i]) return false;
  }
  return true;
}

// {"GET", "post"} gives 1 | 2 = 3. One unknown name makes the whole mask 0, so such a list
// contains no method at all, not even its known ones.
std::uint16_t valueOf(const std::vector<HttpMethod>& members) {
  if (members.empty()) return method::ALL;
  std::uint16_t value = 0;
  for (const auto& m : members) {
    std::uint16_t bit = m.Value();
    if (bit == 0) return 0;
    value |= bit;
  }
  return value;
}

}  // namespace

std::uint16_t HttpMethod::Value() const {
  for (const auto& [known, bit] : kMethods) {
    if (equalsUpper(name_, known)) return bit;
  }
  return 0;
}

std::string HttpMethod::String() const {
  std::string out = name_;
  for (char& c : out) c = upper(c);
  return out;
}

// `value_` is computed from `members_`, which must therefore stay declared first in the class.
HttpMethods::HttpMethods(std::vector<HttpMethod> members)
    : members_(std::move(members)), value_(valueOf(members_)) {}

HttpMethods::HttpMethods(std::initializer_list<std::string_view> names)
    : HttpMethods(std::vector<HttpMethod>(names.begin(), names.end())) {}

std::string HttpMethods::String() const {
  std::string out;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) out += ',';
    out += members_[i].String();
  }
  return out;
}

}  // namespace restle
