// How a numeric cell is shown: General form, or one of the plain formats made only of the
// characters 0 # . , % (digit places, a decimal point, grouping or scaling commas, percent).
//
//   NumberFormat f = NumberFormat::parse("000000000");
//   f.show("12345678") == "012345678";   NumberFormat{}.show("1.5E+3") == "1500"
#pragma once

#include <string>
#include <string_view>

namespace platform::xlsx::internal {

class NumberFormat {
 public:
  // General form.
  NumberFormat() = default;
  // The plain format of `code`; any other code (dates, currencies, sections, "@") is General.
  static NumberFormat parse(std::string_view code);
  // The format of a built-in format id (0-49); ids that are neither plain nor General give
  // General.
  static NumberFormat builtin(int id);

  // The text of the stored number `raw`; a text that is no number is given back unchanged.
  std::string show(std::string_view raw) const;

  bool general() const { return general_; }

 private:
  bool general_ = true;
  int minInt_ = 0;     // zero-padded integer digits
  bool group_ = false; // thousands separators
  int scale_ = 0;      // trailing commas: divide by 1000 each
  int minFrac_ = 0;    // fraction digits always shown
  int maxFrac_ = 0;    // fraction digits shown at most
  int percent_ = 0;    // multiply by 100 and append "%" each
};

// The General text of `value`: integral values in full without exponent, others with at most
// 15 significant digits.
std::string generalText(double value);

}  // namespace platform::xlsx::internal
