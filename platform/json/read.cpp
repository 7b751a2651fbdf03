/*
 * Runs Boost.JSON's parser over one text with a handler that builds the value tree itself, so that
 * numbers the parser reports as doubles are converted again from their text. The parser calls the
 * handler in document order; finished values go on a stack, and each closing bracket folds the
 * topmost ones into an array or object. The one value left at the end is the result.
 */
#include "platform/json/read.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace platform::json {

double numberValue(std::string_view text) {
  double value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, value);
  // On an out-of-range text from_chars leaves `value` untouched, so the result has to be worked
  // out below from the shape of the text.
  if (ec == std::errc() && end == last) return value;
  bool negative = !text.empty() && text.front() == '-';
  // Out of range: a big exponent or many integer digits overflow, the rest underflows.
  auto e = text.find_first_of("eE");
  bool overflow;
  if (e != std::string_view::npos) {
    // "1e400" has '4' after the e and overflows; "1e-400" has '-' there and becomes a zero.
    overflow = text[e + 1] != '-';
  } else {
    std::string_view digits = text.substr(negative ? 1 : 0);
    // Without an exponent, an out-of-range number starting with 0 is a tiny fraction; one starting
    // with another digit has more than 300 integer digits.
    overflow = !digits.starts_with("0");
  }
  if (overflow) return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  return negative ? -0.0 : 0.0;
}

namespace {

namespace bj = boost::json;

struct ExactHandler {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  std::string number;  // the pieces of a number split across writes

  explicit ExactHandler(bj::storage_ptr sp) { st.reset(std::move(sp)); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    // Takes the last `n` keys and values off the stack and pushes the object made of them.
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    // "-0" (and "-00"...) is the double -0; other integers keep their exact value.
    if (i == 0 && number.starts_with('-')) {
      st.push_double(-0.0);
    } else {
      st.push_int64(i);
    }
    number.clear();
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    // `u` is already exact, so the collected pieces are only dropped, lest they run into the next
    // number.
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code&) {
    // `s` is just the last piece of a split number; the conversion needs the whole text.
    number.append(s.data(), s.size());
    st.push_double(numberValue(number));
    number.clear();
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

}  // namespace

boost::json::value read(std::string_view text, std::error_code& ec, boost::json::storage_ptr sp,
                        const boost::json::parse_options& options) {
  bj::basic_parser<ExactHandler> parser(options, std::move(sp));
  bj::error_code jec;
  // `false` says that no more input follows, so an unfinished text such as "{" is an error and not
  // a pause.
  std::size_t used = parser.write_some(false, text.data(), text.size(), jec);
  // The parser stops after one complete value: for "1 2" it uses 2 of 3 characters without an
  // error of its own.
  if (!jec && used < text.size()) jec = bj::error::extra_data;
  if (jec) {
    ec = jec;
    return nullptr;
  }
  ec.clear();
  return parser.handler().st.release();
}

}  // namespace platform::json
