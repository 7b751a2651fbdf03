// The normal form of serial numbers typed or passed by clients.
//
//   kestlib::SN(" ab-12 / 3 ") == "AB-12/3"
//   kestlib::SN("a_b");          // raises "invalid SN"
#pragma once

#include <string>
#include <string_view>

namespace kestlib {

// `text` without any whitespace (space, tab, line feed, form feed, carriage return), upper-cased;
// raises a platform::stack::TracedError "invalid SN" unless what remains is 1 to 64 characters,
// each a digit, a letter A-Z of either case, ".", "/" or "-".
std::string SN(std::string_view text);

}  // namespace kestlib
