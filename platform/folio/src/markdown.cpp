#include "pelm/folio/markdown.hpp"

#include <fmt/format.h>
#include <md4c.h>

#include <algorithm>
#include <optional>
#include <set>

#include "pelm/base/text.hpp"
#include "pelm/folio/links.hpp"

namespace pelm::folio {

void normalize_marks(std::vector<MarkSpan>& marks) {
  std::erase_if(marks, [](const MarkSpan& m) { return m.start >= m.end; });
  if (marks.size() < 2) return;
  std::sort(marks.begin(), marks.end(), [](const MarkSpan& a, const MarkSpan& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.value != b.value) return a.value < b.value;
    return std::pair(a.start, a.end) < std::pair(b.start, b.end);
  });
  std::vector<MarkSpan> joined;
  for (auto& m : marks) {
    if (!joined.empty() && joined.back().name == m.name && joined.back().value == m.value &&
        m.start <= joined.back().end) {
      joined.back().end = std::max(joined.back().end, m.end);
    } else {
      joined.push_back(std::move(m));
    }
  }
  std::sort(joined.begin(), joined.end(), [](const MarkSpan& a, const MarkSpan& b) {
    return std::tie(a.start, a.end, a.name) < std::tie(b.start, b.end, b.name);
  });
  marks = std::move(joined);
}

}  // namespace pelm::folio

namespace pelm::folio::markdown {
namespace {

// Named character references worth decoding; md4c reports only names it knows, and names
// missing here stay literal text (which renders escaped and reads back the same).
constexpr std::pair<std::string_view, char32_t> kEntities[] = {
    {"amp", U'&'},     {"lt", U'<'},      {"gt", U'>'},      {"quot", U'"'},
    {"apos", U'\''},   {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},
    {"trade", 0x2122}, {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013},
    {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D},
    {"laquo", 0xAB},   {"raquo", 0xBB},   {"middot", 0xB7},  {"bull", 0x2022},
    {"euro", 0x20AC},  {"pound", 0xA3},   {"yen", 0xA5},     {"cent", 0xA2},
    {"sect", 0xA7},    {"para", 0xB6},    {"deg", 0xB0},     {"plusmn", 0xB1},
    {"times", 0xD7},   {"divide", 0xF7},  {"frac12", 0xBD},  {"auml", 0xE4},
    {"ouml", 0xF6},    {"uuml", 0xFC},    {"Auml", 0xC4},    {"Ouml", 0xD6},
    {"Uuml", 0xDC},    {"szlig", 0xDF},   {"eacute", 0xE9},  {"egrave", 0xE8},
    {"aacute", 0xE1},  {"ntilde", 0xF1},  {"ccedil", 0xE7},  {"larr", 0x2190},
    {"rarr", 0x2192},  {"uarr", 0x2191},  {"darr", 0x2193},  {"infin", 0x221E},
    {"ne", 0x2260},    {"le", 0x2264},    {"ge", 0x2265},    {"alpha", 0x3B1},
    {"beta", 0x3B2},   {"pi", 0x3C0},     {"shy", 0xAD},     {"zwj", 0x200D},
    {"zwnj", 0x200C},  {"ensp", 0x2002},  {"emsp", 0x2003},  {"thinsp", 0x2009},
};

std::string decode_entity(std::string_view raw) {
  // raw is "&name;" or "&#123;" or "&#x1F;".
  if (raw.size() < 3 || raw.front() != '&' || raw.back() != ';') return std::string(raw);
  std::string_view body = raw.substr(1, raw.size() - 2);
  std::string out;
  if (body.front() == '#') {
    std::uint64_t cp = 0;
    bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return std::string(raw);
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::string(raw);
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    }
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    text::append_utf8(out, static_cast<char32_t>(cp));
    return out;
  }
  for (const auto& [name, cp] : kEntities) {
    if (name == body) {
      text::append_utf8(out, cp);
      return out;
    }
  }
  return std::string(raw);
}

// The attribute's text, or nothing when the parser reports pieces that cannot come from a
// buffer of `limit` bytes (see `parse`).
std::optional<std::string> attribute_text(const MD_ATTRIBUTE& attr, std::size_t limit) {
  std::string out;
  if (attr.text == nullptr) return out;
  if (attr.size > limit) return std::nullopt;
  for (int i = 0; attr.substr_offsets[i] < attr.size; ++i) {
    if (attr.substr_offsets[i + 1] < attr.substr_offsets[i] ||
        attr.substr_offsets[i + 1] > attr.size)
      return std::nullopt;
    std::string_view piece(attr.text + attr.substr_offsets[i],
                           attr.substr_offsets[i + 1] - attr.substr_offsets[i]);
    switch (attr.substr_types[i]) {
      case MD_TEXT_ENTITY: out += decode_entity(piece); break;
      case MD_TEXT_NULLCHAR: text::append_utf8(out, 0xFFFD); break;
      default: out += piece;
    }
  }
  return out;
}

enum class Container { List, Item, Quote };

struct Frame {
  Container type;
  bool ordered = false;
  bool item_has_text = false;  // Item: a list_item block was written for it
};

struct OpenSpan {
  std::string name;
  MarkValue value;
  std::uint64_t start;
};

class Parser {
 public:
  explicit Parser(std::size_t limit) : limit_(limit) {}

  std::vector<BlockContent> blocks;

  // Set when md4c handed over a piece of text longer than its whole buffer (the input and
  // the slack after it): it has read past the end, and nothing it says after that can be
  // trusted. (Attributes may be a little longer than their source: "mailto:" is added.)
  bool broken() const { return broken_; }

  void enter_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_DOC: break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        flush();
        note_non_text_in_item();
        push_frame({Container::List, type == MD_BLOCK_OL});
        break;
      case MD_BLOCK_LI:
        flush();
        push_frame({Container::Item});
        break;
      case MD_BLOCK_QUOTE:
        flush();
        note_non_text_in_item();
        push_frame({Container::Quote});
        break;
      case MD_BLOCK_HR:
        flush();
        note_non_text_in_item();
        blocks.push_back({"rule", "", {}, {}});
        break;
      case MD_BLOCK_H: {
        flush();
        note_non_text_in_item();
        auto* d = static_cast<MD_BLOCK_H_DETAIL*>(detail);
        start_leaf("heading");
        leaf_->attrs["level"] = static_cast<std::int64_t>(d->level);
        break;
      }
      case MD_BLOCK_CODE: {
        flush();
        note_non_text_in_item();
        auto* d = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
        start_leaf("code");
        std::string lang = attribute(d->lang);
        if (!lang.empty()) leaf_->attrs["language"] = lang;
        break;
      }
      case MD_BLOCK_HTML:
        flush();
        note_non_text_in_item();
        start_leaf("html");
        break;
      case MD_BLOCK_P:
        flush();
        start_text_leaf();
        break;
      case MD_BLOCK_TABLE:
        flush();
        note_non_text_in_item();
        ++table_ordinal_;
        row_ = -1;
        break;
      case MD_BLOCK_THEAD:
      case MD_BLOCK_TBODY: break;
      case MD_BLOCK_TR:
        ++row_;
        col_ = -1;
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        flush();
        ++col_;
        start_leaf("cell");
        leaf_->attrs["table"] = std::to_string(table_ordinal_);
        leaf_->attrs["row"] = static_cast<std::int64_t>(row_);
        leaf_->attrs["col"] = static_cast<std::int64_t>(col_);
        break;
    }
  }

  void leave_block(MD_BLOCKTYPE type) {
    switch (type) {
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
      case MD_BLOCK_QUOTE:
        flush();
        pop_frame();
        break;
      case MD_BLOCK_LI:
        flush();
        if (!frames_.back().item_has_text) emit_empty_item();
        pop_frame();
        break;
      case MD_BLOCK_CODE:
      case MD_BLOCK_HTML:
        if (leaf_ && leaf_->text.ends_with('\n')) {
          leaf_->text.pop_back();
          --chars_;
        }
        flush();
        break;
      case MD_BLOCK_H:
      case MD_BLOCK_P:
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: flush(); break;
      default: break;
    }
  }

  void enter_span(MD_SPANTYPE type, void* detail) {
    if (!leaf_) start_text_leaf();
    switch (type) {
      case MD_SPAN_EM: spans_.push_back({"italic", true, chars_}); break;
      case MD_SPAN_STRONG: spans_.push_back({"bold", true, chars_}); break;
      case MD_SPAN_DEL: spans_.push_back({"strike", true, chars_}); break;
      case MD_SPAN_CODE: spans_.push_back({"code", true, chars_}); break;
      case MD_SPAN_A: {
        auto* d = static_cast<MD_SPAN_A_DETAIL*>(detail);
        // An unsafe target (javascript:, data:, ...) is dropped; the link's text stays.
        auto target = canonical_link_target(attribute(d->href));
        if (target)
          spans_.push_back({"link", std::move(*target), chars_});
        else
          spans_.push_back({"", true, chars_});
        break;
      }
      case MD_SPAN_IMG: {
        auto* d = static_cast<MD_SPAN_IMG_DETAIL*>(detail);
        spans_.push_back({"image", attribute(d->src), chars_});
        break;
      }
      default: spans_.push_back({"", true, chars_}); break;  // spans we do not keep
    }
  }

  void leave_span() {
    if (spans_.empty() || !leaf_) return;
    OpenSpan span = std::move(spans_.back());
    spans_.pop_back();
    if (!span.name.empty() && span.start < chars_)
      leaf_->marks.push_back({span.start, chars_, span.name, span.value});
  }

  void on_text(MD_TEXTTYPE type, std::string_view piece) {
    if (piece.size() > limit_) {
      broken_ = true;
      return;
    }
    if (!leaf_) start_text_leaf();
    switch (type) {
      case MD_TEXT_NULLCHAR: append("\xEF\xBF\xBD"); break;
      case MD_TEXT_BR: append("\n"); break;
      case MD_TEXT_SOFTBR: append(" "); break;
      case MD_TEXT_ENTITY: append(decode_entity(piece)); break;
      default: append(piece); break;
    }
  }

  void finish() { flush(); }

 private:
  std::string attribute(const MD_ATTRIBUTE& attr) {
    auto text = attribute_text(attr, limit_);
    if (!text) broken_ = true;
    return text.value_or(std::string());
  }

  void append(std::string_view piece) {
    leaf_->text += piece;
    chars_ += text::char_count(piece);
  }

  Frame* innermost_item() {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (it->type == Container::Item) return &*it;
      if (it->type == Container::Quote) return nullptr;
    }
    return nullptr;
  }

  // The depths are counted as frames come and go, so that deep nesting costs the same per
  // item as shallow nesting.
  void push_frame(Frame f) {
    list_depth_ += f.type == Container::List;
    quote_depth_ += f.type == Container::Quote;
    frames_.push_back(f);
  }
  void pop_frame() {
    list_depth_ -= frames_.back().type == Container::List;
    quote_depth_ -= frames_.back().type == Container::Quote;
    frames_.pop_back();
  }
  std::int64_t list_depth() const { return list_depth_; }
  std::int64_t quote_depth() const { return quote_depth_; }
  bool innermost_list_ordered() const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it)
      if (it->type == Container::List) return it->ordered;
    return false;
  }

  // A list item whose first content is not text gets an empty list_item first, so that its
  // nested content keeps its level when written back.
  void note_non_text_in_item() {
    if (!frames_.empty() && frames_.back().type == Container::Item && !frames_.back().item_has_text)
      emit_empty_item();
  }

  void emit_empty_item() {
    BlockContent b{"list_item", "", {}, {}};
    b.attrs["level"] = std::max<std::int64_t>(list_depth() - 1, 0);
    b.attrs["ordered"] = innermost_list_ordered();
    blocks.push_back(std::move(b));
    frames_.back().item_has_text = true;
  }

  void start_text_leaf() {
    const Frame* inner = nullptr;
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (it->type != Container::List) {
        inner = &*it;
        break;
      }
    }
    if (inner && inner->type == Container::Item) {
      start_leaf("list_item");
      leaf_->attrs["level"] = std::max<std::int64_t>(list_depth() - 1, 0);
      leaf_->attrs["ordered"] = innermost_list_ordered();
      frames_.back().item_has_text = true;
    } else if (inner && inner->type == Container::Quote) {
      start_leaf("quote");
      leaf_->attrs["level"] = quote_depth() - 1;
    } else {
      start_leaf("paragraph");
    }
  }

  void start_leaf(std::string kind) {
    leaf_ = BlockContent{std::move(kind), "", {}, {}};
    chars_ = 0;
    spans_.clear();
  }

  void flush() {
    if (!leaf_) return;
    normalize_marks(leaf_->marks);
    blocks.push_back(std::move(*leaf_));
    leaf_.reset();
  }

  std::vector<Frame> frames_;
  std::int64_t list_depth_ = 0;
  std::int64_t quote_depth_ = 0;
  std::optional<BlockContent> leaf_;
  std::uint64_t chars_ = 0;
  std::vector<OpenSpan> spans_;
  int table_ordinal_ = 0;
  std::int64_t row_ = -1, col_ = -1;
  std::size_t limit_;
  bool broken_ = false;
};

// ---- rendering ----

bool is_ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// Where a line of inline text stands: at its start (only spaces so far), after digits there,
// or past it. Shared by the pieces of one block so a mark boundary does not reset it.
struct LineStart {
  bool at = true;
  int digits = 0;
};

// Backslash-escapes what Markdown would read as syntax and nothing else, so prose reads as
// written ("Monday.", "don't", "e-mail"). Inline syntax is escaped everywhere; block syntax
// (headings, list items, quotes, breaks, setext underlines, ordered-list markers) only where
// a line starts, which is tracked across the pieces of a block and after hard breaks.
std::string escape_text(std::string_view text, std::string_view line_prefix, LineStart& line) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\\n";
      out += line_prefix;
      line = {};
      continue;
    }
    if (c == '\t') {
      out += "&#9;";
      line.at = false;
      continue;
    }
    // Inline syntax: emphasis, code, links, raw HTML, references, table cells, strikethrough,
    // and "#", which also closes a heading.
    constexpr std::string_view kInlineSyntax = "\\`*_[]<&|~#";
    bool escape = kInlineSyntax.find(c) != std::string_view::npos;
    if (line.at) {
      if (c == ' ' && line.digits == 0) {
        out.push_back(c);
        continue;
      }
      if (c >= '0' && c <= '9') {
        ++line.digits;
        out.push_back(c);
        continue;
      }
      if (line.digits > 0 ? (c == '.' || c == ')')
                          : (c == '-' || c == '+' || c == '=' || c == '>')) {
        escape = true;
      }
      line.at = false;
    }
    if (escape) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string escape_text(std::string_view text) {
  LineStart line;
  return escape_text(text, "", line);
}

std::string escape_destination(std::string_view href) {
  std::string out = "<";
  for (char c : href) {
    if (c == '\n') {
      out += "&#10;";
      continue;
    }
    // Inside <...> only the brackets, backslashes and character references mean anything.
    if (c == '<' || c == '>' || c == '\\' || c == '&') out.push_back('\\');
    out.push_back(c);
  }
  return out + ">";
}

std::string code_span(std::string_view content) {
  std::size_t longest = 0, run = 0;
  for (char c : content) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::string fence(longest + 1, '`');
  bool pad = !content.empty() &&
             (content.front() == '`' || content.back() == '`' ||
              (content.front() == ' ' && content.back() == ' ' &&
               content.find_first_not_of(' ') != std::string_view::npos));
  std::string out = fence;
  if (pad) out += ' ';
  for (char c : content) out += c == '\n' ? ' ' : c;
  if (pad) out += ' ';
  return out + fence;
}

int mark_rank(const std::string& name) {
  // Outer to inner when several marks open at one place; code is always innermost.
  if (name == "link") return 0;
  if (name == "image") return 1;
  if (name == "bold") return 2;
  if (name == "italic") return 3;
  if (name == "strike") return 4;
  if (name == "code") return 6;
  return 5;
}

std::string open_delim(const MarkSpan& m) {
  if (m.name == "link") return "[";
  if (m.name == "image") return "![";
  if (m.name == "bold") return "**";
  if (m.name == "italic") return "*";
  if (m.name == "strike") return "~~";
  return "";
}

std::string close_delim(const MarkSpan& m) {
  if (m.name == "link" || m.name == "image") {
    const auto* target = std::get_if<std::string>(&m.value);
    return "](" + escape_destination(target ? *target : "") + ")";
  }
  return open_delim(m) == "[" ? "" : open_delim(m);
}

// Inline text with its marks; `line_prefix` continues lines after hard breaks.
std::string render_inline(const BlockContent& b, std::string_view line_prefix) {
  std::vector<MarkSpan> marks;
  for (const auto& m : b.marks)
    if (mark_rank(m.name) != 5) marks.push_back(m);
  auto chars = text::decode_utf8(b.text).value_or(std::u32string());
  std::set<std::uint64_t> cuts{0, chars.size()};
  for (auto& m : marks) {
    m.end = std::min<std::uint64_t>(m.end, chars.size());
    // Emphasis delimiters next to white space do not count as emphasis: keep the white
    // space at the edges of a span outside it.
    if (m.name == "bold" || m.name == "italic" || m.name == "strike") {
      while (m.start < m.end && text::is_whitespace(chars[m.start])) ++m.start;
      while (m.end > m.start && text::is_whitespace(chars[m.end - 1])) --m.end;
    }
    if (m.start < m.end) {
      cuts.insert(m.start);
      cuts.insert(m.end);
    }
  }
  std::sort(marks.begin(), marks.end(),
            [](const MarkSpan& a, const MarkSpan& c) { return a.start < c.start; });
  std::size_t next_mark = 0;
  std::string out;
  std::vector<const MarkSpan*> open;
  std::string code_buffer;
  std::string held_spaces;
  bool code_open = false;
  LineStart line;
  auto close_top = [&] {
    const MarkSpan* m = open.back();
    open.pop_back();
    if (m->name == "code") {
      out += code_span(code_buffer);
      code_buffer.clear();
      code_open = false;
    } else {
      out += close_delim(*m);
    }
  };
  for (auto it = cuts.begin(); std::next(it) != cuts.end(); ++it) {
    std::uint64_t from = *it, to = *std::next(it);
    auto active = [&](const MarkSpan& m) { return m.start <= from && to <= m.end; };
    // Close down to the deepest mark that ends here, then reopen what still applies.
    std::size_t keep = 0;
    while (keep < open.size() && active(*open[keep])) ++keep;
    std::vector<const MarkSpan*> reopen;
    while (open.size() > keep) {
      if (active(*open.back())) reopen.insert(reopen.begin(), open.back());
      close_top();
    }
    // Spaces at a boundary go outside the delimiters there: "*a *" or "* b*" is no emphasis.
    out += held_spaces;
    held_spaces.clear();
    std::vector<const MarkSpan*> starting = reopen;
    while (next_mark < marks.size() && marks[next_mark].start <= from) {
      if (marks[next_mark].start == from && marks[next_mark].start < marks[next_mark].end)
        starting.push_back(&marks[next_mark]);
      ++next_mark;
    }
    std::stable_sort(starting.begin(), starting.end(), [](const MarkSpan* a, const MarkSpan* c) {
      int ra = mark_rank(a->name), rc = mark_rank(c->name);
      if ((ra == 6) != (rc == 6)) return rc == 6;
      if (a->end != c->end) return a->end > c->end;
      return ra < rc;
    });
    std::string piece = text::encode_utf8(std::u32string_view(chars).substr(from, to - from));
    bool opens_code = std::any_of(starting.begin(), starting.end(),
                                  [](const MarkSpan* m) { return m->name == "code"; });
    if (!code_open && !opens_code && !starting.empty()) {
      std::size_t lead = piece.find_first_not_of(' ');
      if (lead == std::string::npos) lead = piece.size();
      out += piece.substr(0, lead);
      piece.erase(0, lead);
    }
    for (const MarkSpan* m : starting) {
      if (code_open) break;  // nothing nests inside a code span
      open.push_back(m);
      if (m->name == "code") code_open = true;
      else out += open_delim(*m);
    }
    if (code_open) {
      code_buffer += piece;
    } else {
      std::size_t core = piece.find_last_not_of(' ');
      core = core == std::string::npos ? 0 : core + 1;
      held_spaces = piece.substr(core);
      out += escape_text(std::string_view(piece).substr(0, core), line_prefix, line);
    }
  }
  while (!open.empty()) close_top();
  out += held_spaces;
  return out;
}

std::int64_t int_attr(const BlockContent& b, const std::string& key, std::int64_t fallback) {
  auto it = b.attrs.find(key);
  if (it == b.attrs.end()) return fallback;
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return *i;
  if (const auto* d = std::get_if<double>(&it->second)) return static_cast<std::int64_t>(*d);
  return fallback;
}

bool bool_attr(const BlockContent& b, const std::string& key) {
  auto it = b.attrs.find(key);
  if (it == b.attrs.end()) return false;
  const auto* v = std::get_if<bool>(&it->second);
  return v && *v;
}

std::string str_attr(const BlockContent& b, const std::string& key) {
  auto it = b.attrs.find(key);
  if (it == b.attrs.end()) return {};
  const auto* v = std::get_if<std::string>(&it->second);
  return v ? *v : std::string();
}

std::string render_code(const BlockContent& b) {
  std::size_t longest = 0, run = 0;
  for (char c : b.text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  std::string lang = str_attr(b, "language");
  std::string out = fence;
  for (char c : lang) {
    if (c == '\n' || c == '`') continue;
    if (is_ascii_punct(c)) out.push_back('\\');
    out.push_back(c);
  }
  out += '\n';
  out += b.text;
  if (!b.text.empty()) out += '\n';
  return out + fence;
}

// A table's cells as a pipe table, every cell in its place. A table that cannot be written
// whole (a cell without a place, two cells in one place, or a grid past kMaxTableCells) is
// refused rather than written in part.
Result<std::string> render_cells(std::span<const BlockContent> cells) {
  std::int64_t rows = 0, cols = 0;
  for (const auto& c : cells) {
    const std::int64_t r = int_attr(c, "row", 0), k = int_attr(c, "col", 0);
    if (r < 0 || k < 0 || r >= kMaxTableCells || k >= kMaxTableCells)
      return fail(fmt::format("a table cell is at row {}, column {}, outside any table", r, k));
    rows = std::max(rows, r + 1);
    cols = std::max(cols, k + 1);
  }
  if (rows * cols > kMaxTableCells)
    return fail(fmt::format(
        "a table of {} rows and {} columns is larger than the {} cells written as Markdown", rows,
        cols, kMaxTableCells));
  std::vector<std::vector<std::string>> grid(rows, std::vector<std::string>(cols));
  std::vector<std::vector<bool>> filled(rows, std::vector<bool>(cols));
  for (const auto& c : cells) {
    const std::int64_t r = int_attr(c, "row", 0), k = int_attr(c, "col", 0);
    if (filled[r][k]) return fail(fmt::format("a table has two cells at row {}, column {}", r, k));
    filled[r][k] = true;
    BlockContent flat = c;
    std::replace(flat.text.begin(), flat.text.end(), '\n', ' ');
    grid[r][k] = render_inline(flat, "");
  }
  std::string out;
  auto row_line = [&](const std::vector<std::string>& row) {
    out += '|';
    for (const auto& cell : row) out += ' ' + cell + " |";
    out += '\n';
  };
  for (std::int64_t r = 0; r < rows; ++r) {
    row_line(grid[r]);
    if (r == 0) {
      out += '|';
      for (std::int64_t k = 0; k < cols; ++k) out += " --- |";
      out += '\n';
    }
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

Result<std::vector<BlockContent>> parse(std::string_view markdown) {
  if (!text::is_valid_utf8(markdown)) return fail("the Markdown text is not valid UTF-8");
  if (markdown.size() > 0xFFFFFFFFu) return fail("the Markdown text is too large");
  // md4c 0.4 can read a little past the end of its input on some malformed entities and
  // links, so it parses a copy followed by zeroed slack; a piece it reports that is longer
  // than the input ends the parse (a callback that returns nonzero stops md4c).
  constexpr std::size_t kSlack = 256;
  std::vector<char> input(markdown.size() + kSlack, '\0');
  std::copy(markdown.begin(), markdown.end(), input.begin());
  Parser parser(input.size());
  MD_PARSER p{};
  p.abi_version = 0;
  p.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH;
  p.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) {
    auto* parser = static_cast<Parser*>(u);
    parser->enter_block(t, d);
    return parser->broken() ? 1 : 0;
  };
  p.leave_block = [](MD_BLOCKTYPE t, void*, void* u) {
    auto* parser = static_cast<Parser*>(u);
    parser->leave_block(t);
    return parser->broken() ? 1 : 0;
  };
  p.enter_span = [](MD_SPANTYPE t, void* d, void* u) {
    auto* parser = static_cast<Parser*>(u);
    parser->enter_span(t, d);
    return parser->broken() ? 1 : 0;
  };
  p.leave_span = [](MD_SPANTYPE, void*, void* u) {
    auto* parser = static_cast<Parser*>(u);
    parser->leave_span();
    return parser->broken() ? 1 : 0;
  };
  p.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
    auto* parser = static_cast<Parser*>(u);
    parser->on_text(t, std::string_view(s, n));
    return parser->broken() ? 1 : 0;
  };
  const int status = md_parse(input.data(), static_cast<MD_SIZE>(markdown.size()), &p, &parser);
  if (parser.broken())
    return fail("the Markdown parser read past the end of this text; it cannot be imported");
  if (status != 0) return fail("the Markdown parser gave up on this text");
  parser.finish();
  return std::move(parser.blocks);
}

Result<std::string> render(std::span<const BlockContent> blocks) {
  std::string out;
  // Marker widths of the enclosing list items, by level, for indenting nested items.
  std::vector<std::size_t> indents;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const BlockContent& b = blocks[i];
    // Items of one list are written tight, so an empty item keeps its nested items.
    bool same_list = b.kind == "list_item" && i > 0 && blocks[i - 1].kind == "list_item";
    if (!out.empty()) out += same_list ? "\n" : "\n\n";
    if (b.kind != "list_item") indents.clear();
    if (b.kind == "heading") {
      std::int64_t level = std::clamp<std::int64_t>(int_attr(b, "level", 1), 1, 6);
      std::string prefix(level, '#');
      BlockContent flat = b;
      std::replace(flat.text.begin(), flat.text.end(), '\n', ' ');
      out += prefix + ' ' + render_inline(flat, "");
    } else if (b.kind == "list_item") {
      std::size_t level = static_cast<std::size_t>(std::clamp<std::int64_t>(int_attr(b, "level", 0), 0, 32));
      level = std::min(level, indents.size());
      indents.resize(level);
      std::string indent;
      for (std::size_t w : indents) indent += std::string(w, ' ');
      std::string marker = bool_attr(b, "ordered") ? "1. " : "- ";
      indents.push_back(marker.size());
      std::string continuation = indent + std::string(marker.size(), ' ');
      if (b.text.empty()) {
        out += indent + marker.substr(0, marker.size() - 1);
      } else {
        out += indent + marker + render_inline(b, continuation);
      }
    } else if (b.kind == "quote") {
      std::int64_t level = std::clamp<std::int64_t>(int_attr(b, "level", 0), 0, 32);
      std::string prefix;
      for (std::int64_t k = 0; k <= level; ++k) prefix += "> ";
      out += prefix + render_inline(b, prefix);
    } else if (b.kind == "code") {
      out += render_code(b);
    } else if (b.kind == "html") {
      out += b.text;
    } else if (b.kind == "rule") {
      out += "***";
    } else if (b.kind == "image") {
      // Shown as an image of its blob; reads back as a paragraph.
      out += "![" + escape_text(b.text) + "](" + escape_destination(str_attr(b, "blob")) + ")";
    } else if (b.kind == "cell") {
      std::size_t j = i;
      std::string table = str_attr(b, "table");
      while (j + 1 < blocks.size() && blocks[j + 1].kind == "cell" &&
             str_attr(blocks[j + 1], "table") == table)
        ++j;
      auto cells = render_cells(blocks.subspan(i, j - i + 1));
      if (!cells) return std::unexpected(std::move(cells).error().context("write a table"));
      out += *cells;
      i = j;
    } else if (b.text.empty()) {
      out += "[]()";  // an empty paragraph: a blank line would vanish
    } else {
      out += render_inline(b, "");
    }
  }
  if (!out.empty()) out += '\n';
  return out;
}

}  // namespace pelm::folio::markdown
