// The parsed parameters of one request: typed values by name and the list of what was wrong.
//
//   restle::Result r = parser.Parse(request);
//   if (r.Bool("help")) ...;  std::int64_t page = r.Integer("page");
#pragma once

#include "restle/param.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace restle {

// The values of one parameter, in the list type of its kind.
using Values = std::variant<std::vector<std::string>, std::vector<std::int64_t>, std::vector<double>,
                            std::vector<bool>, std::vector<Bytes>>;

// The readable name of the list type `values` holds ("[]string", "[]int64", "[]float64", "[]bool",
// "[][]byte").
std::string typeName(const Values& values);

class Result {
 public:
  // Every value of the string parameter `name`; empty when it has none. Raises restle::exception
  // when `name` holds values of another kind.
  std::vector<std::string> Strings(std::string_view name) const;
  // Every value of the int parameter `name` (see Strings).
  std::vector<std::int64_t> Integers(std::string_view name) const;
  // Every value of the bool parameter `name` (see Strings).
  std::vector<bool> Bools(std::string_view name) const;
  // Every value of the float parameter `name` (see Strings).
  std::vector<double> Floats(std::string_view name) const;
  // Every value of the blob parameter `name` (see Strings).
  std::vector<Bytes> Blobs(std::string_view name) const;

  // The first value of the parameter, or "", 0, false, 0.0 or an empty byte string when it has
  // none; raises like the list readers.
  std::string String(std::string_view name) const;
  std::int64_t Integer(std::string_view name) const;
  bool Bool(std::string_view name) const;
  double Float(std::string_view name) const;
  Bytes Blob(std::string_view name) const;

  // Whether the request carried the named parameter `name` at all (false for positional ones).
  bool Has(std::string_view name) const;
  // Every problem found, in the order found.
  const std::vector<std::string>& Errs() const { return errs_; }
  // The path segments after the route.
  const std::vector<std::string>& Args() const { return args_; }

 private:
  friend class Parser;

  // Converts the texts of `param` (absent when empty), adding errors and storing its values.
  void parse(const Param& param, const std::vector<std::string>& texts);
  template <class T>
  const std::vector<T>* find(std::string_view name, std::string_view kind) const;

  std::vector<std::string> args_;
  std::vector<std::string> errs_;
  std::map<std::string, bool, std::less<>> has_;
  std::map<std::string, Values, std::less<>> opts_;
};

}  // namespace restle
