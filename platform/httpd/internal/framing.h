// Internal to the server: what the Transfer-Encoding of a request asks of the body's framing.
#pragma once

#include <string_view>

namespace platform::httpd::internal {

enum class Framing {
  chunked,         // chunked alone: the body's end is known
  unknownEnd,      // chunked is not the last coding (or there is none): the body's end is unknown
  notImplemented,  // chunked last, but with other codings, parameters or empty elements
  invalid,         // not a list of transfer codings
};

// Reads `list`, the values of the Transfer-Encoding fields joined by commas, as a list of
// transfer codings: token *( OWS ";" OWS token BWS "=" BWS ( token / quoted-string ) ), the
// elements between OWS "," OWS, empty ones allowed (so an unfolded "chunked identity" is none).
Framing framingOf(std::string_view list);

}  // namespace platform::httpd::internal
