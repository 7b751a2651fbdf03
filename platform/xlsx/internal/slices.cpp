/*
 * Reads a long list inside an XML part in two passes over the same text. scanList runs the Scanner
 * over the text token by token, keeps a stack of open element names and writes down byte offsets
 * in a Layout. parseSlices then takes that Layout, checks the part around the list as one small
 * document, and parses the list's content piece by piece. The offsets hold for exactly the text
 * that was scanned, so it must not change between the two calls. Parsing in place overwrites the
 * content, so a text goes through parseSlices once.
 */
#include "platform/xlsx/internal/slices.h"

#include "platform/xlsx/internal/xml.h"

#include "platform/stack/stack.h"

#include <fmt/format.h>

#include <cstring>

namespace platform::xlsx::internal {
namespace {

[[noreturn]] void malformed(std::string_view part, std::size_t offset, pugi::xml_parse_status status) {
  pugi::xml_parse_result result;
  result.status = status;
  throw platform::stack::TracedError(
      fmt::format("xlsx: malformed XML in '{}' at offset {}: {}", part, offset, result.description()));
}

std::string_view localNameOf(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One item of markup or text.
struct Token {
  enum Kind { Text, Open, SelfClosed, Close, Other, Declaration, End } kind = End;
  std::size_t begin = 0, end = 0;
  std::string_view name;  // of an element's tag
};

// Cuts a text into tags, texts and other markup as an XML reader does, without checking what
// lies inside them (the slices' parser does that).
class Scanner {
 public:
  Scanner(std::string_view text, std::string_view part) : s_(text), part_(part) {}

  // Each token starts where the last one ended. At the end of the text the End token keeps end at
  // 0, so its range must not be used.
  Token next() {
    Token t;
    t.begin = pos_;
    if (pos_ >= s_.size()) return t;
    if (s_[pos_] != '<') {
      const void* lt = std::memchr(s_.data() + pos_, '<', s_.size() - pos_);
      pos_ = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - s_.data()) : s_.size();
      return finish(t, Token::Text);
    }
    std::string_view rest = s_.substr(pos_);
    // Comments and CDATA also begin with "<!", so they are tested before declarations. The search
    // for the closing mark starts behind the opening one, so that "<!-->" does not close itself
    // with its own dashes.
    if (rest.starts_with("<!--")) return skipPast(t, "-->", 4, Token::Other, pugi::status_bad_comment);
    if (rest.starts_with("<![CDATA[")) return skipPast(t, "]]>", 9, Token::Other, pugi::status_bad_cdata);
    if (rest.starts_with("<?")) return skipPast(t, "?>", 2, Token::Other, pugi::status_bad_pi);
    if (rest.starts_with("<!")) return declaration(t);
    if (rest.starts_with("</")) {
      std::size_t gt = s_.find('>', pos_ + 2);
      if (gt == std::string_view::npos) malformed(part_, pos_, pugi::status_bad_end_element);
      t.name = nameAt(pos_ + 2);
      pos_ = gt + 1;
      return finish(t, Token::Close);
    }
    t.name = nameAt(pos_ + 1);
    if (t.name.empty()) malformed(part_, pos_, pugi::status_bad_start_element);
    // The tag ends at the first '>' outside a quoted attribute value.
    for (std::size_t i = pos_ + 1 + t.name.size(); i < s_.size(); ++i) {
      char c = s_[i];
      // A '>' is legal inside a quoted value, so the scan jumps to the matching quote and the
      // loop's step moves past it.
      if (c == '"' || c == '\'') {
        std::size_t quote = s_.find(c, i + 1);
        if (quote == std::string_view::npos) malformed(part_, i, pugi::status_bad_attribute);
        i = quote;
      } else if (c == '>') {
        pos_ = i + 1;
        return finish(t, s_[i - 1] == '/' ? Token::SelfClosed : Token::Open);
      }
    }
    malformed(part_, pos_, pugi::status_bad_start_element);
  }

 private:
  // Takes the token's end from pos_, so callers move pos_ first.
  Token finish(Token& t, Token::Kind kind) {
    t.kind = kind;
    t.end = pos_;
    return t;
  }

  Token skipPast(Token& t, std::string_view close, std::size_t from, Token::Kind kind, pugi::xml_parse_status status) {
    std::size_t at = s_.find(close, pos_ + from);
    if (at == std::string_view::npos) malformed(part_, pos_, status);
    pos_ = at + close.size();
    return finish(t, kind);
  }

  // A document type declaration: up to the '>' that closes it, past quoted texts, comments
  // and the declarations of its internal subset.
  Token declaration(Token& t) {
    // Counts '<' against '>', beginning with the declaration's own '<'. For <!DOCTYPE a [<!ENTITY
    // b "c>">]> the count goes 1, 2, then 1 and 0; the quoted '>' is skipped.
    int open = 0;
    for (std::size_t i = pos_; i < s_.size(); ++i) {
      char c = s_[i];
      if (c == '"' || c == '\'') {
        i = s_.find(c, i + 1);
        if (i == std::string_view::npos) break;
      } else if (s_.compare(i, 4, "<!--") == 0) {
        i = s_.find("-->", i + 4);
        if (i == std::string_view::npos) break;
        // Lands on the comment's '>', which the loop's step then passes without counting it.
        i += 2;
      } else if (c == '<') {
        ++open;
      } else if (c == '>' && --open == 0) {
        pos_ = i + 1;
        return finish(t, Token::Declaration);
      }
    }
    malformed(part_, pos_, pugi::status_bad_doctype);
  }

  // Gives an empty name when a blank, '/', '>' or the end of the text comes at once.
  std::string_view nameAt(std::size_t at) const {
    std::size_t end = at;
    while (end < s_.size() && !isSpace(s_[end]) && s_[end] != '/' && s_[end] != '>') ++end;
    return s_.substr(at, end - at);
  }

  std::string_view s_;
  std::string_view part_;
  std::size_t pos_ = 0;
};

bool isBlank(std::string_view text) {
  for (char c : text) {
    if (!isSpace(c)) return false;
  }
  return true;
}

}  // namespace

// Works in three stages: walk to the list element, walk its content while choosing cuts, then walk
// the rest of the part for the frame's totals. The name stack holds views into `text`, so no name
// is copied.
Layout scanList(std::string_view text, std::string_view part, std::string_view list, std::size_t sliceBytes) {
  Layout layout;
  Scanner scanner(text, part);
  // The names of the elements open at the token, checked against their end tags as they come.
  std::vector<std::string_view> open;
  auto close = [&](const Token& t) {
    // Names are compared with their prefixes, as XML matches tags; the offset points past "</".
    if (open.empty() || open.back() != t.name) malformed(part, t.begin + 2, pugi::status_end_element_mismatch);
    open.pop_back();
  };
  Token t;
  // The frame up to the list element.
  auto markup = [&](const Token& t) {
    if (t.kind != Token::Text || !isBlank(text.substr(t.begin, t.end - t.begin))) layout.frameMarkup += t.end - t.begin;
  };
  for (;;) {
    t = scanner.next();
    if (t.kind == Token::End) {
      // Without a list, element stays npos and there are no cuts, so the whole text is the frame.
      // Elements still open are left for the frame's parse to report.
      layout.frame = text.size();
      return layout;
    }
    markup(t);
    if (t.kind == Token::Close) close(t);
    if (t.kind != Token::Open && t.kind != Token::SelfClosed) continue;
    // With no list name the first element outside any other is taken, the document element.
    // Otherwise exactly one element must be open, so a deeper element of the same name is passed
    // over.
    bool found = list.empty() ? open.empty() : open.size() == 1 && localNameOf(t.name) == list;
    if (found) break;
    if (t.kind == Token::Open) open.push_back(t.name);
  }
  // Past the '<', to be compared with the position of the name that pugixml finds.
  layout.element = t.begin + 1;
  layout.begin = layout.end = t.end;
  auto rest = [&] {
    for (Token after = scanner.next(); after.kind != Token::End; after = scanner.next()) markup(after);
  };
  if (t.kind == Token::SelfClosed) {
    rest();
    layout.frame = text.size();
    return layout;
  }
  // The content, cut after a child once a slice is long enough.
  open.push_back(t.name);
  // The depth directly inside the list element: 1 when it is the document element, 2 when it is a
  // child of it.
  const std::size_t inside = open.size();
  std::size_t sliceBegin = layout.begin;
  for (;;) {
    t = scanner.next();
    switch (t.kind) {
      case Token::End: malformed(part, text.size(), pugi::status_end_element_mismatch);
      case Token::Declaration: malformed(part, t.begin, pugi::status_bad_doctype);
      case Token::Open:
      case Token::SelfClosed:
        // The depth is read before the push, so a tag is counted by the depth of its parent.
        if (open.size() == inside) ++layout.children;
        if (open.size() == inside + 1) ++layout.grandchildren;
        if (t.kind == Token::Open) open.push_back(t.name);
        break;
      case Token::Close: close(t); break;
      default: break;
    }
    if (open.size() < inside) break;  // the list element's end tag
    // Cuts only where no child is open, so a child longer than sliceBytes stays whole. With
    // sliceBytes 100 and adjoining children of 40 bytes, the first cut comes after the third, at
    // 120.
    if (open.size() == inside && t.end - sliceBegin >= sliceBytes) {
      layout.cuts.push_back(t.end);
      sliceBegin = t.end;
    }
  }
  // The end tag belongs to the frame, so the content stops before it.
  layout.end = t.begin;
  markup(t);
  rest();
  // Closes the last slice unless a cut already fell there. An element with nothing between its two
  // tags gets one empty slice, while a self-closed one gets none.
  if (layout.cuts.empty() || layout.cuts.back() != layout.end) layout.cuts.push_back(layout.end);
  // A NUL would end a slice's parse early where the whole document would be refused.
  if (const void* nul = std::memchr(text.data() + layout.begin, 0, layout.end - layout.begin)) {
    malformed(part, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()), pugi::status_end_element_mismatch);
  }
  layout.frame = text.size() - (layout.end - layout.begin);
  return layout;
}

// The frame is checked before the first slice, so `each` is not called for a part whose frame is
// malformed. A malformed slice raises after the earlier ones have been handed over, so the caller
// must be able to drop what it has gathered.
void parseSlices(std::string& text, const Layout& layout, std::string_view part, std::string_view list,
                 const std::function<void(pugi::xml_node slice)>& each) {
  {
    // The frame: the part with the list's content left out, parsed whole.
    std::string frame = text.substr(0, layout.begin) + text.substr(layout.end);
    pugi::xml_document doc;
    pugi::xml_parse_result result =
        doc.load_buffer_inplace(frame.data(), frame.size(), kParseOptions, pugi::encoding_utf8);
    if (!result) {
      std::size_t offset = static_cast<std::size_t>(result.offset);
      // Positions behind the gap move on by the length of the content left out: with content [100,
      // 900), offset 120 of the frame is 920 of the part.
      if (offset >= layout.begin) offset += layout.end - layout.begin;
      malformed(part, offset, result.status);
    }
    if (!doc.document_element()) throw platform::stack::TracedError(fmt::format("xlsx: '{}' has no element", part));
    pugi::xml_node element = list.empty() ? root(doc) : child(root(doc), list);
    // Parsed in place, names point into the frame's buffer, so the difference is an offset. The
    // name lies before the gap, where frame and part have the same offsets.
    std::size_t at = element ? static_cast<std::size_t>(element.name() - frame.data()) : std::string_view::npos;
    // pugixml must find the same list element as the scan did, or none where the scan found none,
    // and nothing may be left inside it. Otherwise the cuts could not be relied on.
    if (at != layout.element || element.first_child()) malformed(part, layout.begin, pugi::status_end_element_mismatch);
  }
  std::size_t begin = layout.begin;
  for (std::size_t cut : layout.cuts) {
    // The document dies at the end of each turn, so `each` must not keep nodes or pointers to
    // their text.
    pugi::xml_document doc;
    // A slice has no single document element; parse_fragment accepts several nodes side by side.
    pugi::xml_parse_result result = doc.load_buffer_inplace(text.data() + begin, cut - begin,
                                                            kParseOptions | pugi::parse_fragment, pugi::encoding_utf8);
    if (!result) malformed(part, begin + static_cast<std::size_t>(result.offset), result.status);
    each(doc);
    begin = cut;
  }
}

}  // namespace platform::xlsx::internal
