// The check of a BOM workbook: its one BOM sheet maps part tags to material numbers, and every
// part type of the product's class must name a valid part SKU there. The outcome is the part
// list, whose problems are its error text.
//
//   trov::BOMCheck check = trov::ParseBOM(tx, path, "200000001", "camera");
//   if (check.valid()) use(check.parts);   // else check.raise()
#pragma once

#include "platform/stack/stack.h"
#include "rowkit/operator.h"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace trov {

// One part type of a product as its BOM workbook gives it.
struct PartSpec {
  std::string Class;     // part type, also the tag the BOM uses for it
  std::string ClassCN;   // display name of the part type
  std::int64_t VerCtrl = 0;  // 0 optional, 1 hardware version, 2 hardware and software versions
  std::string Material;  // the material number the BOM lists for the tag; empty for none
  std::string Model;     // the model of the SKU owning that material; empty when none was found
  std::string Error;     // the problem with this part, or empty
};

// The JSON record {"class", "class_cn", "ver_ctrl", "material", "model", "error"} in that order,
// "error" left out when empty.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const PartSpec& spec);

// The part list of a check, in the order of the class's configuration rows.
class PartSpecs : public std::vector<PartSpec> {
 public:
  using std::vector<PartSpec>::vector;
  // The non-empty `Error` fields joined with "\n"; empty when every part is valid.
  std::string Error() const;
  // The list as the `comp` column keeps it: compact JSON, "null" for an empty list.
  std::string componentText() const;
};

// A part list with problems, raised by those who refuse such a workbook; its text is the list's.
class PartSpecsError : public platform::stack::TracedError {
 public:
  explicit PartSpecsError(PartSpecs parts);
  const PartSpecs& parts() const { return parts_; }

 private:
  PartSpecs parts_;
};

// A tag listed twice with different materials: "BOM清单中的部件标识'<tag>'重复定义".
class ErrBOMDupTag : public platform::stack::TracedError {
 public:
  explicit ErrBOMDupTag(std::string tag);
  const std::string& tag() const { return tag_; }

 private:
  std::string tag_;
};

// What ParseBOM found: the part list when the check ran, else the error that stopped it.
struct BOMCheck {
  PartSpecs parts;
  std::exception_ptr error;

  // The check ran and found no problem.
  bool valid() const { return !error && parts.Error().empty(); }
  // Raises `error`, or a PartSpecsError of the part list; nothing when valid.
  void raise() const;
};

// Checks the workbook at `path` against the part types of `cls` and the SKUs, both read on `op`
// (the caller's transaction, or the pool when it holds none); `material` only names the BOM
// sheet ("BOM" followed by it). Never raises: a workbook that is no readable archive gives the
// error "BOM不是一个合法的XLSX文件", a missing or ambiguous BOM sheet, a missing header, a
// duplicated tag or a database failure their own errors; error texts name the workbook `name`
// (`path` when empty). Every failure and every list with problems is written to the service
// log with its call stack.
BOMCheck ParseBOM(rowkit::Operator& op, const std::string& path, const std::string& material,
                  const std::string& cls, std::string_view name = {});

}  // namespace trov
