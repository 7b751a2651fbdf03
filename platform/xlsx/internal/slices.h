// The long lists of a part (the rows of a sheet, the shared strings) read a slice at a time: a
// light scan finds the element that holds the list and cuts its content between children; each
// slice is then parsed on its own, so that the document tree of the whole list never exists.
// The part is checked as a whole document would be: its frame without the list is parsed too.
//
//   Layout layout = scanList(text, "xl/worksheets/sheet1.xml", "sheetData");
//   parseSlices(text, layout, part, [&](pugi::xml_node slice) { for (auto row : slice.children()) ...; });
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::xlsx::internal {

// The text of one slice of the list parsed as a document tree costs about this many times its
// bytes.
inline constexpr std::uint64_t kTreeCost = 16;

// Where the list of a part lies.
struct Layout {
  // Where the name of the list element begins; npos when the part has none.
  std::size_t element = std::string_view::npos;
  // The content of the list element, [begin, end) of the text; empty when the part has none.
  std::size_t begin = 0, end = 0;
  // Where each slice of the content ends, the last at `end`.
  std::vector<std::size_t> cuts;
  // Elements of the content: children of the list element, and their children.
  std::uint64_t children = 0, grandchildren = 0;
  // The bytes of the part outside the list's content, and those of them that are markup or text
  // other than blanks (what its tree is made of).
  std::uint64_t frame = 0, frameMarkup = 0;
};

// Finds the list in the part `text` (named `part` in errors): the content of the document
// element when `list` is empty, else of the document element's first child element whose local
// name is `list`. Slices are about `sliceBytes` long and end between two children. Raises
// platform::stack::TracedError "xlsx: malformed XML in '<part>' at offset <n>: <why>" for what
// it finds malformed on the way (the frame and the slices are checked when parsed).
Layout scanList(std::string_view text, std::string_view part, std::string_view list,
                std::size_t sliceBytes = std::size_t{256} << 10);

// Checks the part without its list as a whole document, then parses each slice of `layout` in
// place and calls `each` with the node whose children are the slice's nodes, in order. Raises
// like parsePart, with offsets into the whole part.
void parseSlices(std::string& text, const Layout& layout, std::string_view part, std::string_view list,
                 const std::function<void(pugi::xml_node slice)>& each);

}  // namespace platform::xlsx::internal
