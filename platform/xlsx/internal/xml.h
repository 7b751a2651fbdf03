// The XML side of workbook reading: parts parsed in place, elements and attributes found by
// their local names whatever namespace prefix a producer writes.
//
//   pugi::xml_document doc = parsePart(text, "xl/workbook.xml");
//   for (pugi::xml_node s : children(child(root(doc), "sheets"), "sheet")) ...
#pragma once

#include <pugixml.hpp>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace platform::xlsx::internal {

// The name after the namespace prefix.
inline std::string_view localName(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

// How every part is parsed: CDATA kept, escapes decoded, line ends normalised, a text of blanks
// kept where it is an element's only child.
inline constexpr unsigned kParseOptions =
    pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata_single;

// Parses `text` in place (it must outlive the document); raises for malformed XML, naming `part`.
void parsePart(pugi::xml_document& doc, std::string& text, std::string_view part);

// The document element.
inline pugi::xml_node root(const pugi::xml_document& doc) { return doc.document_element(); }

// The first child element of `node` named `name`, or an empty node.
pugi::xml_node child(pugi::xml_node node, std::string_view name);

// Every child element of `node` named `name`, in order.
std::vector<pugi::xml_node> children(pugi::xml_node node, std::string_view name);

// The attribute of `node` whose local name is `name` (prefixed or not).
pugi::xml_attribute attribute(pugi::xml_node node, std::string_view name);

// The text of a string item (<si> or <is>): its own <t> and the <t> of its rich-text runs, the
// phonetic runs left out, `_xHHHH_` escapes decoded.
std::string itemText(pugi::xml_node item);

// `text` with every `_xHHHH_` escape replaced by the character of that UTF-16 code (a pair of
// surrogate escapes gives one character, a lone surrogate U+FFFD).
std::string decodeEscapes(std::string_view text);

}  // namespace platform::xlsx::internal
