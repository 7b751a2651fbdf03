/*
 * Finds elements and attributes of a pugixml tree by local name and turns string items into plain
 * UTF-8 text. parsePart fills the caller's document from the caller's string, and the nodes then
 * point into that string, so it must be neither changed nor moved while they are used. For a
 * string item, the runs are joined first and the escapes decoded afterwards.
 */
#include "platform/xlsx/internal/xml.h"

#include "platform/encoding/utf8.h"
#include "platform/stack/stack.h"

#include <fmt/format.h>

namespace platform::xlsx::internal {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of an escape `_xHHHH_` at `pos` of `text`, or -1 when there is none.
int escapeAt(std::string_view text, std::size_t pos) {
  // The length is tested first, so the fixed positions can be read. `_x000D_` gives 13; the 'x'
  // must be lower case, the digits may be either.
  if (pos + 7 > text.size() || text[pos] != '_' || text[pos + 1] != 'x' || text[pos + 6] != '_') return -1;
  int unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    int h = hexValue(text[i]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Looks just at <t> directly below the item and <t> directly below an <r>; other elements add
// nothing.
void appendRuns(std::string& out, pugi::xml_node item) {
  for (pugi::xml_node n = item.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    std::string_view name = localName(n.name());
    if (name == "t") {
      out += n.child_value();
    } else if (name == "r") {
      for (pugi::xml_node t = n.first_child(); t; t = t.next_sibling()) {
        if (t.type() == pugi::node_element && localName(t.name()) == "t") out += t.child_value();
      }
    }
  }
}

}  // namespace

void parsePart(pugi::xml_document& doc, std::string& text, std::string_view part) {
  pugi::xml_parse_result result = doc.load_buffer_inplace(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
  if (!result) {
    throw platform::stack::TracedError(
        fmt::format("xlsx: malformed XML in '{}' at offset {}: {}", part, result.offset, result.description()));
  }
  if (!doc.document_element()) throw platform::stack::TracedError(fmt::format("xlsx: '{}' has no element", part));
}

pugi::xml_node child(pugi::xml_node node, std::string_view name) {
  // An empty node has no children, so a failed lookup can be passed on to another lookup and gives
  // an empty node again.
  for (pugi::xml_node n = node.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element && localName(n.name()) == name) return n;
  }
  return {};
}

std::vector<pugi::xml_node> children(pugi::xml_node node, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node n = node.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element && localName(n.name()) == name) out.push_back(n);
  }
  return out;
}

pugi::xml_attribute attribute(pugi::xml_node node, std::string_view name) {
  // The first match in document order wins when both `id` and `r:id` are present.
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (localName(a.name()) == name) return a;
  }
  return {};
}

std::string itemText(pugi::xml_node item) {
  std::string text;
  appendRuns(text, item);
  // Decoding the joined text also catches an escape that is split over two runs.
  return decodeEscapes(text);
}

std::string decodeEscapes(std::string_view text) {
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    int unit = escapeAt(text, i);
    if (unit < 0) {
      out.push_back(text[i++]);
      continue;
    }
    // Consumed characters are not looked at again, so `_x005F_x000D_` becomes the literal text
    // `_x000D_`.
    i += 7;
    std::uint32_t cp = static_cast<std::uint32_t>(unit);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      int low = escapeAt(text, i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // `_xD83D__xDE00_` gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        i += 7;
      } else {
        // Just the high half is consumed; an escape behind it is decoded on the next turn.
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    platform::encoding::appendUtf8(out, cp);
  }
  return out;
}

}  // namespace platform::xlsx::internal
