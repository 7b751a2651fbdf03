/*
 * Reads a BOM workbook into a map from tag to material and judges each part type of a product
 * class against it. ParseBOM loads the part types, getBomSheet picks the sheet, parseBomSheet
 * reads it, and checkPart then looks up each type's material among the SKUs. Two kinds of failure
 * stay apart: one that stops the run is thrown and ends up in BOMCheck::error, while a problem
 * with a single part becomes text in its PartSpec, so that the other parts are still checked.
 * BOMCheck::raise turns either kind into an exception.
 */
#include "trov/manufacturing/xl_parse.h"

#include "logra/catch.h"
#include "platform/json/encode.h"
#include "platform/xlsx/workbook.h"
#include "rowkit/rows.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

namespace trov {
namespace {

constexpr std::string_view kMaterialHeader = "物料编码";
constexpr std::string_view kTagHeader = "部件标识";
constexpr std::size_t kHeaderRows = 4;

[[noreturn]] void refuse(const std::string& text) { throw platform::stack::TracedError(text, 1); }

// A cell's text without ASCII spaces and ideographic spaces (U+3000); nothing else is removed.
std::string withoutSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    // U+3000 is three bytes in UTF-8. Skipping two here and one in the loop header drops the whole
    // character, and its first byte cannot occur inside another character, so no other text is
    // cut.
    if (text.compare(i, 3, "\xE3\x80\x80") == 0) {
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string> parseRow(const platform::xlsx::Row& row) {
  std::vector<std::string> cells;
  cells.reserve(row.size());
  for (const auto& cell : row) cells.push_back(withoutSpaces(cell));
  return cells;
}

bool isBomSheetName(std::string_view name) {
  // The length test refuses a bare "BOM", so at least one digit must follow: "BOM1" is a
  // candidate, "BOM" and "BOMx1" are not.
  if (name.size() <= 3 || name.substr(0, 3) != "BOM") return false;
  for (char c : name.substr(3)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The one BOM sheet of the workbook, which must be named for `material`.
std::string getBomSheet(const platform::xlsx::Workbook& book, const std::string& material) {
  std::vector<std::string> candidates;
  for (const auto& name : book.sheets()) {
    if (isBomSheetName(name)) candidates.push_back(name);
  }
  if (candidates.empty()) refuse("文件中未定义BOM清单");
  // Ambiguity is refused before the name is compared, so a second candidate fails the workbook
  // even when one of them fits the material.
  if (candidates.size() > 1) refuse("文件中存在多个BOM清单");
  if (candidates.front() != "BOM" + material) refuse("BOM清单与指定的物料号不符");
  return candidates.front();
}

// Tag to material of the sheet's data rows, after a header found within the first rows.
std::map<std::string, std::string> parseBomSheet(const platform::xlsx::Rows& rows) {
  std::map<std::string, std::string> tags;
  // Both columns are kept across rows, so the two header cells may stand in different rows.
  std::optional<std::size_t> materialColumn, tagColumn;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<std::string> cells = parseRow(rows[r]);
    if (!materialColumn || !tagColumn) {
      // Rows 0 to 3 may complete the header; reaching row 4 without it is an error, even if that
      // row holds it. A sheet of four rows or fewer never gets here and yields an empty map.
      if (r >= kHeaderRows) refuse("未找到BOM清单表头");
      for (std::size_t c = 0; c < cells.size(); ++c) {
        if (cells[c] == kMaterialHeader) materialColumn = c;
        if (cells[c] == kTagHeader) tagColumn = c;
      }
      // The row that completes the header is not read as data.
      continue;
    }
    // Both columns must exist in the row before they are indexed: with columns 1 and 3, a row
    // needs at least four cells.
    if (cells.size() <= std::max(*materialColumn, *tagColumn)) continue;
    const std::string& tag = cells[*tagColumn];
    const std::string& material = cells[*materialColumn];
    auto known = tags.find(tag);
    // A tag may repeat with the same material, and an empty material may be filled in later, but a
    // material once set may not change, not even to empty. Rows with an empty tag share one key
    // and follow the same rule.
    if (known != tags.end() && !known->second.empty() && known->second != material) throw ErrBOMDupTag(tag);
    tags[tag] = material;
  }
  return tags;
}

// The part types of `cls` in configuration order; a type configured twice keeps its place and
// takes its last row.
PartSpecs partTypes(rowkit::Operator& op, const std::string& cls) {
  PartSpecs specs;
  // The inner join drops a configured part that has no def_hw row.
  for (const auto& row : rowkit::FetchRows(op.Query(
           "SELECT h.prod,h.name,c.ver FROM def_hw_config c JOIN def_hw h ON h.prod=c.part WHERE c.prod=? ORDER BY c.id",
           cls))) {
    PartSpec spec{.Class = row.Str("prod"), .ClassCN = row.Str("name"), .VerCtrl = row.Int("ver")};
    auto same = std::find_if(specs.begin(), specs.end(), [&](const PartSpec& s) { return s.Class == spec.Class; });
    if (same != specs.end()) *same = std::move(spec);
    else specs.push_back(std::move(spec));
  }
  return specs;
}

void checkPart(rowkit::Operator& op, PartSpec& spec, const std::map<std::string, std::string>& tags) {
  auto tagged = tags.find(spec.Class);
  spec.Material = tagged == tags.end() ? "" : tagged->second;
  // A tag that is missing and a tag with a blank material count alike: an error for a
  // version-controlled part, nothing for an optional one.
  if (spec.Material.empty()) {
    if (spec.VerCtrl > 0) spec.Error = fmt::format("BOM清单中未定义部件标识'{}'", spec.Class);
    return;
  }
  std::string cls, model;
  // Only a SKU with status 0 counts, so a material whose SKU has another status is reported as not
  // defined.
  bool found = rowkit::Scan(op.QueryRow("SELECT s.class,p.bom_class FROM sku s JOIN def_prod p ON p.code=s.prod_code "
                                        "WHERE s.material_id=? AND s.status=0",
                                        spec.Material),
                            cls, model);
  if (!found) {
    spec.Error = fmt::format("物料编码'{}'未在SKU表中定义", spec.Material);
    return;
  }
  // Set before the class is compared, so that a part with a mismatched class still shows its
  // model.
  spec.Model = model;
  if (cls != spec.Class) spec.Error = fmt::format("物料编码'{}'登记的类别与SKU表中的设定不符", spec.Material);
}

}  // namespace

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const PartSpec& spec) {
  boost::json::object o;
  o["class"] = spec.Class;
  o["class_cn"] = spec.ClassCN;
  o["ver_ctrl"] = spec.VerCtrl;
  o["material"] = spec.Material;
  o["model"] = spec.Model;
  if (!spec.Error.empty()) o["error"] = spec.Error;
  out = std::move(o);
}

std::string PartSpecs::Error() const {
  std::string text;
  for (const auto& spec : *this) {
    if (spec.Error.empty()) continue;
    if (!text.empty()) text.push_back('\n');
    text += spec.Error;
  }
  return text;
}

std::string PartSpecs::componentText() const {
  if (empty()) return "null";
  return platform::json::encode(boost::json::value_from(static_cast<const std::vector<PartSpec>&>(*this)),
                                {.indent = 0, .newline = false});
}

// The base class is initialised before parts_, so the text is built before the list is moved away.
PartSpecsError::PartSpecsError(PartSpecs parts) : platform::stack::TracedError(parts.Error(), 1), parts_(std::move(parts)) {}

ErrBOMDupTag::ErrBOMDupTag(std::string tag)
    : platform::stack::TracedError(fmt::format("BOM清单中的部件标识'{}'重复定义", tag), 1), tag_(std::move(tag)) {}

void BOMCheck::raise() const {
  if (error) std::rethrow_exception(error);
  if (!parts.Error().empty()) throw PartSpecsError(parts);
}

BOMCheck ParseBOM(rowkit::Operator& op, const std::string& path, const std::string& material,
                  const std::string& cls, std::string_view name) {
  BOMCheck check;
  std::string cause;  // what made the archive unreadable
  try {
    PartSpecs specs = partTypes(op, cls);
    std::map<std::string, std::string> tags;
    try {
      auto book = platform::xlsx::Workbook::open(path, {}, name);
      tags = parseBomSheet(book.rows(getBomSheet(book, material)));
    } catch (const platform::xlsx::ArchiveError& e) {
      cause = e.what();
      refuse("BOM不是一个合法的XLSX文件");
    }
    for (auto& spec : specs) checkPart(op, spec, tags);
    // Assigned only after every part was looked up, so a database failure halfway leaves the list
    // empty rather than partly checked.
    check.parts = std::move(specs);
    // Problems with parts are logged here but leave check.error null; callers see them through
    // valid() or raise().
    if (!check.parts.Error().empty()) logra::Catch(std::make_exception_ptr(PartSpecsError(check.parts)), nullptr, "bom", path);
  } catch (...) {
    check.error = std::current_exception();
    if (cause.empty()) {
      logra::Catch(check.error, nullptr, "bom", path);
    } else {
      logra::Catch(check.error, nullptr, "bom", path, "cause", cause);
    }
  }
  return check;
}

}  // namespace trov
