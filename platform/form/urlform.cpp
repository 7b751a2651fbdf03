/*
 * Reads URL-encoded text one "&" piece at a time, splits each at its first "=" and only then
 * decodes both halves, so that an escaped "%26" or "%3D" stays part of a name or value.
 */
#include "platform/form/urlform.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace platform::form {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The first escape of `text` that is not "%" and two hexadecimal digits, as the caller wrote it.
std::string_view badEscape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // An escape cut off by the end of the text is shown as far as it goes: "x%4" gives "%4".
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return text.substr(i, 3);
    i += 2;
  }
  return text;
}

std::optional<std::string> decode(std::string_view text, std::string& out) {
  auto valid = boost::urls::make_pct_string_view(text);
  if (valid.has_error()) return "invalid URL escape \"" + std::string(badEscape(text)) + "\"";
  out = valid->decode(boost::urls::encoding_opts(/*space_as_plus=*/true));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parseUrlEncoded(std::string_view text, Fields& out) {
  while (!text.empty()) {
    auto amp = text.find('&');
    auto piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2", add no field.
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string name, value;
    if (auto err = decode(piece.substr(0, eq), name)) return err;
    if (eq != std::string_view::npos) {
      if (auto err = decode(piece.substr(eq + 1), value)) return err;
    }
    // A repeated name keeps its values in order of appearance.
    out[name].push_back(std::move(value));
  }
  return std::nullopt;
}

}  // namespace platform::form
