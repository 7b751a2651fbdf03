#include "platform/xlsx/workbook.h"

#include "platform/xlsx/internal/archive.h"
#include "platform/xlsx/internal/numfmt.h"
#include "platform/xlsx/internal/xml.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <utility>

namespace platform::xlsx {

using internal::attribute;
using internal::child;
using internal::localName;
using internal::NumberFormat;

ArchiveError::ArchiveError(ArchiveFault fault, const std::string& message)
    : platform::stack::TracedError(message, 1), fault_(fault) {}

namespace {

constexpr std::uint32_t kMaxRow = 1048576;
constexpr std::uint32_t kMaxColumn = 16384;

[[noreturn]] void fail(const std::string& message) { throw platform::stack::TracedError(message, 1); }

// The folder part of a part name ("xl/" of "xl/workbook.xml").
std::string folderOf(std::string_view part) {
  auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// The part a relationship target names, resolved against the folder of its source part.
std::string resolve(std::string_view folder, std::string_view target) {
  std::string joined = !target.empty() && target.front() == '/' ? std::string(target.substr(1))
                                                                  : std::string(folder) + std::string(target);
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (element.empty() || element == ".") continue;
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
  auto slash = part.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
  std::string_view file = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return fmt::format("{}_rels/{}.rels", folder, file);
}

struct Relationship {
  std::string type;    // the last element of the Type URI ("worksheet", "sharedStrings", ...)
  std::string target;  // the resolved part name
};

// A column number (1-based) from the letters of a cell reference, or 0 when there are none or
// it passes the last column.
std::uint32_t columnOf(const char* ref) {
  std::uint32_t column = 0;
  for (; *ref >= 'A' && *ref <= 'Z'; ++ref) {
    column = column * 26 + static_cast<std::uint32_t>(*ref - 'A' + 1);
    if (column > kMaxColumn) return 0;
  }
  return column;
}

std::uint32_t rowNumberOf(const char* text) {
  std::uint32_t row = 0;
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), row);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return row;
}

}  // namespace

struct Workbook::Impl {
  internal::Archive zip;
  Limits limits;
  std::vector<std::string> names;
  std::vector<std::string> parts;  // the sheet part of each name
  std::vector<std::string> strings;
  std::vector<NumberFormat> formats;  // by cell style index

  Impl(internal::Archive archive, const Limits& l) : zip(std::move(archive)), limits(l) {}

  std::string need(const std::string& part) {
    auto text = zip.read(part);
    if (!text) fail(fmt::format("xlsx: the workbook has no part '{}'", part));
    return std::move(*text);
  }

  std::map<std::string, Relationship> relationships(const std::string& part) {
    std::map<std::string, Relationship> out;
    auto text = zip.read(relsOf(part));
    if (!text) return out;
    pugi::xml_document doc;
    internal::parsePart(doc, *text, relsOf(part));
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
    std::string workbookPart = "xl/workbook.xml";
    for (const auto& [id, rel] : relationships("")) {
      if (rel.type == "officeDocument") workbookPart = rel.target;
    }
    auto rels = relationships(workbookPart);

    std::string text = need(workbookPart);
    pugi::xml_document doc;
    internal::parsePart(doc, text, workbookPart);
    for (pugi::xml_node sheet : internal::children(child(internal::root(doc), "sheets"), "sheet")) {
      std::string id = attribute(sheet, "id").value();
      auto rel = rels.find(id);
      names.emplace_back(sheet.attribute("name").value());
      parts.push_back(rel == rels.end() ? std::string() : rel->second.target);
    }

    std::string stringsPart = "xl/sharedStrings.xml";
    std::string stylesPart = "xl/styles.xml";
    for (const auto& [id, rel] : rels) {
      if (rel.type == "sharedStrings") stringsPart = rel.target;
      if (rel.type == "styles") stylesPart = rel.target;
    }
    loadStrings(stringsPart);
    loadStyles(stylesPart);
  }

  void loadStrings(const std::string& part) {
    auto text = zip.read(part);
    if (!text) return;
    pugi::xml_document doc;
    internal::parsePart(doc, *text, part);
    for (pugi::xml_node si = internal::root(doc).first_child(); si; si = si.next_sibling()) {
      if (si.type() != pugi::node_element || localName(si.name()) != "si") continue;
      if (strings.size() >= limits.cells) {
        throw ArchiveError(ArchiveFault::TooLarge, fmt::format("xlsx: more than {} shared strings", limits.cells));
      }
      strings.push_back(internal::itemText(si));
    }
  }

  void loadStyles(const std::string& part) {
    auto text = zip.read(part);
    if (!text) return;
    pugi::xml_document doc;
    internal::parsePart(doc, *text, part);
    pugi::xml_node sheet = internal::root(doc);
    std::map<long, NumberFormat> custom;
    for (pugi::xml_node f : internal::children(child(sheet, "numFmts"), "numFmt")) {
      custom[f.attribute("numFmtId").as_llong(-1)] = NumberFormat::parse(f.attribute("formatCode").value());
    }
    for (pugi::xml_node xf : internal::children(child(sheet, "cellXfs"), "xf")) {
      long id = xf.attribute("numFmtId").as_llong(0);
      auto found = custom.find(id);
      formats.push_back(found != custom.end() ? found->second : NumberFormat::builtin(static_cast<int>(id)));
    }
  }

  const NumberFormat& formatOf(pugi::xml_node cell) const {
    static const NumberFormat general;
    pugi::xml_attribute s = cell.attribute("s");
    if (!s) return general;
    unsigned long long index = s.as_ullong(formats.size());
    return index < formats.size() ? formats[index] : general;
  }

  std::string cellText(pugi::xml_node cell) const {
    std::string_view type = cell.attribute("t").value();
    if (type == "inlineStr") return internal::itemText(child(cell, "is"));
    pugi::xml_node v = child(cell, "v");
    const char* value = v.child_value();
    if (type == "s") {
      unsigned long long index = 0;
      std::string_view s(value);
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), index);
      if (ec != std::errc() || end != s.data() + s.size() || index >= strings.size()) return {};
      return strings[index];
    }
    if (type == "b") return std::string_view(value) == "1" ? "TRUE" : "FALSE";
    if (type == "str" || type == "e" || type == "d") return value;
    if (*value == 0) return {};
    return formatOf(cell).show(value);
  }

  Rows rows(std::string_view name) {
    std::size_t index = 0;
    while (index < names.size() && names[index] != name) ++index;
    if (index == names.size()) fail(fmt::format("xlsx: the workbook has no sheet '{}'", name));
    if (parts[index].empty()) fail(fmt::format("xlsx: sheet '{}' names no part", name));
    std::string text = need(parts[index]);
    pugi::xml_document doc;
    internal::parsePart(doc, text, parts[index]);

    Rows out;
    std::uint64_t cells = 0;
    auto tooLarge = [&] {
      return ArchiveError(ArchiveFault::TooLarge, fmt::format("xlsx: sheet '{}' has more than {} cells", name, limits.cells));
    };
    std::uint32_t rowNumber = 0;
    for (pugi::xml_node row = child(internal::root(doc), "sheetData").first_child(); row; row = row.next_sibling()) {
      if (row.type() != pugi::node_element || localName(row.name()) != "row") continue;
      pugi::xml_attribute r = row.attribute("r");
      std::uint32_t number = r ? rowNumberOf(r.value()) : rowNumber + 1;
      if (number == 0 || number > kMaxRow) fail(fmt::format("xlsx: sheet '{}': bad row number '{}'", name, r.value()));
      rowNumber = number;
      if (out.size() < number) {
        cells += number - out.size();
        if (cells > limits.cells) throw tooLarge();
        out.resize(number);
      }
      Row& cellsOfRow = out[number - 1];
      std::uint32_t column = 0;
      for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || localName(c.name()) != "c") continue;
        pugi::xml_attribute ref = c.attribute("r");
        std::uint32_t at = ref ? columnOf(ref.value()) : column + 1;
        if (at == 0) fail(fmt::format("xlsx: sheet '{}': bad cell reference '{}'", name, ref.value()));
        column = at;
        std::string value = cellText(c);
        if (value.empty()) continue;
        if (cellsOfRow.size() < at) {
          cells += at - cellsOfRow.size();
          if (cells > limits.cells) throw tooLarge();
          cellsOfRow.resize(at);
        }
        cellsOfRow[at - 1] = std::move(value);
      }
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

Workbook Workbook::open(const std::string& path, const Limits& limits) {
  auto impl = std::make_unique<Impl>(internal::Archive::openFile(path, limits), limits);
  impl->load();
  return Workbook(std::move(impl));
}

Workbook Workbook::fromBytes(std::string bytes, const Limits& limits) {
  auto impl = std::make_unique<Impl>(internal::Archive::openBytes(std::move(bytes), limits), limits);
  impl->load();
  return Workbook(std::move(impl));
}

const std::vector<std::string>& Workbook::sheets() const { return impl_->names; }

Rows Workbook::rows(std::string_view sheet) { return impl_->rows(sheet); }

}  // namespace platform::xlsx
