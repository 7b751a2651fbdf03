/*
 * Reads a workbook in two stages. Opening it follows the package relationships to the workbook
 * part, then loads the sheet list, the number formats and the shared strings; the Workbook is
 * built only when all of that has succeeded. Reading a sheet inflates its part anew, parses it
 * slice by slice and turns each cell into its displayed text in a rows builder, which refers to
 * the shared strings by index. Both stages reserve memory from the budget as they go, and the room
 * for what is kept passes to the object that keeps it.
 */
#include "platform/xlsx/workbook.h"

#include "platform/xlsx/internal/archive.h"
#include "platform/xlsx/internal/numfmt.h"
#include "platform/xlsx/internal/rows_builder.h"
#include "platform/xlsx/internal/slices.h"
#include "platform/xlsx/internal/xml.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <utility>

namespace platform::xlsx {

using internal::attribute;
using internal::child;
using internal::localName;
using internal::NumberFormat;
using platform::budget::Reservation;

ArchiveError::ArchiveError(ArchiveFault fault, const std::string& message)
    : platform::stack::TracedError(message, 1), fault_(fault) {}

namespace {

// The worksheet grid of Excel: 2^20 rows and 2^14 columns, the last column being XFD.
constexpr std::uint32_t kMaxRow = 1048576;
constexpr std::uint32_t kMaxColumn = 16384;
// What the parse of one slice of a long list holds at most besides the part's text.
constexpr std::uint64_t kSliceCost = internal::kTreeCost * (std::uint64_t{256} << 10);
constexpr std::string_view kWhat = "a workbook being read";

// For failures other than those of the archive itself, which raise ArchiveError so that callers
// can tell them apart.
[[noreturn]] void fail(const std::string& message) { throw platform::stack::TracedError(message, 1); }

// The folder part of a part name ("xl/" of "xl/workbook.xml").
std::string folderOf(std::string_view part) {
  // The slash stays, so a relative target can be appended directly; a part at the root gives an
  // empty folder.
  auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// The part a relationship target names, resolved against the folder of its source part.
std::string resolve(std::string_view folder, std::string_view target) {
  // A leading slash makes the target absolute within the package, so the source folder is left
  // out.
  std::string joined = !target.empty() && target.front() == '/' ? std::string(target.substr(1))
                                                                  : std::string(folder) + std::string(target);
  // These views point into `joined`, which must stay unchanged until the result is put together.
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    // A ".." at the root is ignored, so no result leaves the package: "../../x" from "xl/" drops
    // "xl", then has nothing to drop, and gives "x".
    if (element == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(element);
  }
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(p);
  }
  return out;
}

// The relationships part of `part` ("xl/_rels/workbook.xml.rels" of "xl/workbook.xml").
std::string relsOf(std::string_view part) {
  // An empty part stands for the package itself and gives "_rels/.rels", which is how load() finds
  // the workbook part.
  auto slash = part.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
  std::string_view file = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return fmt::format("{}_rels/{}.rels", folder, file);
}

// Keeping only the last element of the type lets URIs with different prefixes match the same kind
// of part.
struct Relationship {
  std::string type;    // the last element of the Type URI ("worksheet", "sharedStrings", ...)
  std::string target;  // the resolved part name
};

// A column number (1-based) from the letters of a cell reference, or 0 when there are none or
// it passes the last column.
std::uint32_t columnOf(const char* ref) {
  // Letters are digits in base 26 with A as 1: "AB12" gives 1, then 1 * 26 + 2 = 28, and stops at
  // the "1". The limit is checked after every letter, so a long run of letters cannot overflow.
  std::uint32_t column = 0;
  for (; *ref >= 'A' && *ref <= 'Z'; ++ref) {
    column = column * 26 + static_cast<std::uint32_t>(*ref - 'A' + 1);
    if (column > kMaxColumn) return 0;
  }
  return column;
}

// The whole text must be a decimal number. Empty text, "12a", "-1" and a number too large for 32
// bits all give 0, which is no valid row, so the caller needs one check only.
std::uint32_t rowNumberOf(const char* text) {
  std::uint32_t row = 0;
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), row);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return row;
}

}  // namespace

// The state behind a Workbook. load() must run once before rows(), which depends on the names,
// formats and strings it fills in; names and parts run in parallel, one entry per sheet.
struct Workbook::Impl {
  internal::Archive zip;
  Limits limits;
  std::vector<std::string> names;
  std::vector<std::string> parts;  // the sheet part of each name
  // Shared with the rows read from the workbook, which refer to strings by index and may outlive
  // it.
  std::shared_ptr<internal::SharedStrings> strings = std::make_shared<internal::SharedStrings>();
  std::vector<NumberFormat> formats;  // by cell style index

  Impl(internal::Archive archive, const Limits& l) : zip(std::move(archive)), limits(l) {}

  platform::budget::Budget& budget() const {
    return limits.budget != nullptr ? *limits.budget : platform::budget::process();
  }
  // Computed anew at each request, so every wait for room may last the full limits.wait.
  platform::budget::Clock::time_point deadline() const { return platform::budget::Clock::now() + limits.wait; }

  std::uint64_t sizeOf(const std::string& part) { return zip.sizeHint(part); }

  // Grows `held` to `bytes` when it holds less.
  void atLeast(Reservation& held, std::uint64_t bytes) {
    if (held.bytes() < bytes) held.resize(bytes, deadline(), kWhat);
  }

  // A small part parsed whole, with room for its text and its tree.
  void parseWhole(pugi::xml_document& doc, std::string& text, const std::string& part, Reservation& held) {
    // One byte per byte of text for the text itself and kTreeCost for its tree, reserved before
    // the tree is built.
    atLeast(held, (internal::kTreeCost + 1) * text.size());
    internal::parsePart(doc, text, part);
  }

  // For parts a workbook cannot do without; relationships, styles and shared strings are read
  // directly, as their absence is allowed.
  std::string need(const std::string& part) {
    auto text = zip.read(part);
    if (!text) fail(fmt::format("xlsx: the workbook has no part '{}'", part));
    return std::move(*text);
  }

  // Gives the relationships of `part` by Id, with targets resolved against its folder. A missing
  // relationships part gives an empty map, and of two entries with the same Id the later one wins.
  std::map<std::string, Relationship> relationships(const std::string& part, Reservation& held) {
    std::map<std::string, Relationship> out;
    atLeast(held, sizeOf(relsOf(part)));
    auto text = zip.read(relsOf(part));
    if (!text) return out;
    pugi::xml_document doc;
    parseWhole(doc, *text, relsOf(part), held);
    std::string folder = folderOf(part);
    for (pugi::xml_node n : internal::children(internal::root(doc), "Relationship")) {
      std::string_view type = n.attribute("Type").value();
      auto slash = type.rfind('/');
      Relationship rel{std::string(slash == std::string_view::npos ? type : type.substr(slash + 1)),
                       resolve(folder, n.attribute("Target").value())};
      out[n.attribute("Id").value()] = std::move(rel);
    }
    return out;
  }

  void load() {
    // The small parts are parsed whole, one after the other, the shared strings a slice at a
    // time; the room held grows to the most that one of them needs.
    Reservation held = budget().reserve(0, deadline(), kWhat);
    // The usual name, kept when the package relationships name no workbook part.
    std::string workbookPart = "xl/workbook.xml";
    for (const auto& [id, rel] : relationships("", held)) {
      if (rel.type == "officeDocument") workbookPart = rel.target;
    }
    auto rels = relationships(workbookPart, held);

    atLeast(held, sizeOf(workbookPart));
    std::string text = need(workbookPart);
    pugi::xml_document doc;
    parseWhole(doc, text, workbookPart, held);
    for (pugi::xml_node sheet : internal::children(child(internal::root(doc), "sheets"), "sheet")) {
      // This id (r:id in the file) leads to the sheet's part; sheetId plays no role.
      std::string id = attribute(sheet, "id").value();
      auto rel = rels.find(id);
      names.emplace_back(sheet.attribute("name").value());
      // A sheet without a matching relationship stays in the list with an empty part, so the
      // workbook still opens and only rows() on that sheet fails.
      parts.push_back(rel == rels.end() ? std::string() : rel->second.target);
    }

    std::string stringsPart = "xl/sharedStrings.xml";
    std::string stylesPart = "xl/styles.xml";
    for (const auto& [id, rel] : rels) {
      if (rel.type == "sharedStrings") stringsPart = rel.target;
      if (rel.type == "styles") stylesPart = rel.target;
    }
    // The workbook's tree and text go before the next part is loaded, because `held` covers the
    // largest single step and not their sum.
    doc.reset();
    text = std::string();
    loadStyles(stylesPart, held);
    loadStrings(stringsPart, held);
    // From here only the strings themselves need room. Moving the reservation into them ties it to
    // their lifetime, which Rows may extend beyond the workbook's.
    held.resize(strings->bytes(), deadline(), kWhat);
    strings->held = std::move(held);
  }

  // The frame of a long list is copied and parsed whole; blanks make no nodes of its tree.
  static std::uint64_t frameCost(const internal::Layout& layout) {
    return layout.frame + internal::kTreeCost * layout.frameMarkup;
  }

  void loadStrings(const std::string& part, Reservation& held) {
    // Reserved before inflating: the text, as much again for the strings kept from it, and one
    // slice's tree.
    atLeast(held, 2 * sizeOf(part) + kSliceCost);
    auto text = zip.read(part);
    // A workbook may have no shared strings, for example when its texts are all inline.
    if (!text) return;
    internal::Layout layout = internal::scanList(*text, part, "");
    // The share that stays the same during the parse; the strings kept so far are added to it
    // after each slice.
    const std::uint64_t reading = text->size() + kSliceCost;
    atLeast(held, reading + frameCost(layout));
    strings->ends.reserve(static_cast<std::size_t>(std::min(layout.children, limits.cells)));
    internal::parseSlices(*text, layout, part, "", [&](pugi::xml_node slice) {
      for (pugi::xml_node si = slice.first_child(); si; si = si.next_sibling()) {
        // Cells refer to strings by position among the si elements, so nothing else may be
        // counted.
        if (si.type() != pugi::node_element || localName(si.name()) != "si") continue;
        // Checked before adding, so exactly limits.cells strings are accepted and the next one
        // raises.
        if (strings->size() >= limits.cells) {
          throw ArchiveError(ArchiveFault::TooLarge, fmt::format("xlsx: more than {} shared strings", limits.cells));
        }
        // Empty strings are added too; leaving one out would shift the index of all that follow.
        strings->add(internal::itemText(si));
      }
      atLeast(held, reading + strings->bytes());
    });
  }

  void loadStyles(const std::string& part, Reservation& held) {
    atLeast(held, sizeOf(part));
    auto text = zip.read(part);
    // Without a styles part `formats` stays empty and every number is shown in General form.
    if (!text) return;
    pugi::xml_document doc;
    parseWhole(doc, *text, part, held);
    pugi::xml_node sheet = internal::root(doc);
    std::map<long, NumberFormat> custom;
    for (pugi::xml_node f : internal::children(child(sheet, "numFmts"), "numFmt")) {
      // A format without an id goes under -1, away from 0, the id that an xf without one falls
      // back to.
      custom[f.attribute("numFmtId").as_llong(-1)] = NumberFormat::parse(f.attribute("formatCode").value());
    }
    // The position in cellXfs is the style index that cells carry: s="2" means the third xf. A
    // format defined in the file takes precedence over the built-in one with the same id.
    for (pugi::xml_node xf : internal::children(child(sheet, "cellXfs"), "xf")) {
      long id = xf.attribute("numFmtId").as_llong(0);
      auto found = custom.find(id);
      formats.push_back(found != custom.end() ? found->second : NumberFormat::builtin(static_cast<int>(id)));
    }
  }

  const NumberFormat& formatOf(pugi::xml_node cell) const {
    // Static, so that the reference returned outlives the call. It serves cells with no style and
    // those whose index is out of range.
    static const NumberFormat general;
    pugi::xml_attribute s = cell.attribute("s");
    if (!s) return general;
    unsigned long long index = s.as_ullong(formats.size());
    return index < formats.size() ? formats[index] : general;
  }

  // Puts the displayed text of `cell` at `column` of the row being built, unless it is empty.
  void addCell(internal::RowsBuilder& out, std::uint32_t column, pugi::xml_node cell) const {
    // A cell without a type gives empty text here, passes all the cases below and is treated as a
    // number at the end.
    std::string_view type = cell.attribute("t").value();
    if (type == "inlineStr") {
      std::string text = internal::itemText(child(cell, "is"));
      if (!text.empty()) out.text(column, text);
      return;
    }
    pugi::xml_node v = child(cell, "v");
    // For a missing v element pugixml gives an empty string and not null, so the value can be read
    // without a check.
    const char* value = v.child_value();
    if (type == "s") {
      unsigned long long index = 0;
      std::string_view s(value);
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), index);
      // An index that is not a whole number or names no string leaves the cell empty instead of
      // failing the sheet.
      if (ec != std::errc() || end != s.data() + s.size() || index >= strings->size()) return;
      if (!(*strings)[index].empty()) out.shared(column, index);
      return;
    }
    if (type == "b") return out.text(column, std::string_view(value) == "1" ? "TRUE" : "FALSE");
    if (type == "str" || type == "e" || type == "d") {
      if (*value != 0) out.text(column, value);
      return;
    }
    if (*value == 0) return;
    std::string shown = formatOf(cell).show(value);
    if (!shown.empty()) out.text(column, shown);
  }

  Rows rows(std::string_view name) {
    // Names compare exactly, and of several sheets with the same name the first is read.
    std::size_t index = 0;
    while (index < names.size() && names[index] != name) ++index;
    if (index == names.size()) fail(fmt::format("xlsx: the workbook has no sheet '{}'", name));
    if (parts[index].empty()) fail(fmt::format("xlsx: sheet '{}' names no part", name));
    const std::string& part = parts[index];

    // The sheet's text, a slice's tree and what is kept, which rarely passes the text's size.
    Reservation held = budget().reserve(2 * sizeOf(part) + kSliceCost, deadline(), kWhat);
    std::string text = need(part);
    // The scan comes before any parsing, so the builder is given the list's counts up front.
    internal::Layout layout = internal::scanList(text, part, "sheetData");
    const std::uint64_t reading = text.size() + kSliceCost;
    internal::RowsBuilder out(strings, limits.cells, name, layout.children, layout.grandchildren);
    atLeast(held, reading + std::max(frameCost(layout), out.bytes()));

    std::uint32_t rowNumber = 0;
    internal::parseSlices(text, layout, part, "sheetData", [&](pugi::xml_node slice) {
      for (pugi::xml_node row = slice.first_child(); row; row = row.next_sibling()) {
        if (row.type() != pugi::node_element || localName(row.name()) != "row") continue;
        pugi::xml_attribute r = row.attribute("r");
        // A row without a number follows the one before it: the first is 1, and after r="5" comes
        // 6.
        std::uint32_t number = r ? rowNumberOf(r.value()) : rowNumber + 1;
        // Refuses "0", text that is no number and anything past row 1048576, counted rows
        // included.
        if (number == 0 || number > kMaxRow) fail(fmt::format("xlsx: sheet '{}': bad row number '{}'", name, r.value()));
        rowNumber = number;
        out.row(number);
        std::uint32_t column = 0;
        for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
          if (c.type() != pugi::node_element || localName(c.name()) != "c") continue;
          pugi::xml_attribute ref = c.attribute("r");
          // Only the letters of the reference count, the row being known already. A cell without a
          // reference goes one column to the right: after C2 comes column 4, or D.
          std::uint32_t at = ref ? columnOf(ref.value()) : column + 1;
          if (at == 0) fail(fmt::format("xlsx: sheet '{}': bad cell reference '{}'", name, ref.value()));
          column = at;
          addCell(out, at, c);
        }
      }
      // What is kept grows past its share: the budget is asked for more, with room to grow.
      if (reading + out.bytes() > held.bytes()) held.resize(reading + out.bytes() + out.bytes() / 2, deadline(), kWhat);
    });
    // The text is given up before the reservation moves on to the Rows, which do not need it.
    text = std::string();
    return out.finish(std::move(held));
  }
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it. A moved-from Workbook has no Impl and may only be assigned to or destroyed.
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

Workbook Workbook::open(const std::string& path, const Limits& limits, std::string_view name) {
  // If opening or loading raises, the unique_ptr frees what was read so far and no half-loaded
  // Workbook appears.
  auto impl = std::make_unique<Impl>(internal::Archive::openFile(path, limits, name), limits);
  impl->load();
  return Workbook(std::move(impl));
}

Workbook Workbook::fromBytes(std::string bytes, const Limits& limits) {
  auto impl = std::make_unique<Impl>(internal::Archive::openBytes(std::move(bytes), limits), limits);
  impl->load();
  return Workbook(std::move(impl));
}

// The list belongs to the Impl, so the reference stays valid when the Workbook is moved, until
// that Impl is destroyed.
const std::vector<std::string>& Workbook::sheets() const { return impl_->names; }

Rows Workbook::rows(std::string_view sheet) { return impl_->rows(sheet); }

}  // namespace platform::xlsx
