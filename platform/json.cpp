#include "platform/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "platform/json_fast.hpp"
#include "platform/json_value_access.hpp"
#include "platform/text.hpp"

namespace velmar_platform::json {

namespace {

using detail::ValueAccess;

// ---------------------------------------------------------------------------
// Character classes.

// Bytes that end the fast scan of a string: the quotation mark, the backslash,
// control characters and every byte of a multi-byte character.
constexpr std::array<bool, 256> string_stop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

// Bytes that the writer must escape.
constexpr std::array<bool, 256> needs_escape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

constexpr std::array<bool, 256> space_table = [] {
  std::array<bool, 256> t{};
  t[' '] = t['\n'] = t['\r'] = t['\t'] = true;
  return t;
}();

constexpr bool is_space(unsigned char c) { return space_table[c]; }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How many leading bytes need no attention inside a string (no quotation
// mark, backslash, control or non-ASCII byte), looked at a word at a time; the
// last few bytes of the text, short of a word, are left to the caller.
std::size_t plain_prefix(const char* data, std::size_t avail) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::size_t n = 0;
  while (n + 8 <= avail) {
    std::uint64_t w;
    std::memcpy(&w, data + n, 8);
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t slash = w ^ (ones * '\\');
    // A byte is flagged when it is zero after the xor, below 0x20, or >= 0x80.
    const std::uint64_t flagged = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) |
                                  (w - ones * 0x20) | w;
    // Borrows only run upwards from a flagged byte, so the lowest flag is exact.
    if ((flagged & highs) != 0) {
      return n + static_cast<std::size_t>(std::countr_zero(flagged & highs)) / 8;
    }
    n += 8;
  }
  return n;
}

// The positions of `members` in key order, keeping of a repeated key only the
// last. Sorting positions instead of members keeps the strings where they are.
void key_order(std::span<const Member> members, std::vector<std::uint32_t>& order) {
  const std::size_t n = members.size();
  order.resize(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  auto less = [&](std::uint32_t a, std::uint32_t b) { return members[a].first < members[b].first; };
  detail::sort_members(order.begin(), order.end(), less, 32);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && members[order[i + 1]].first == members[order[i]].first) continue;
    order[kept++] = order[i];
  }
  order.resize(kept);
}

// `members` in key order, of a repeated key the last.
Object ordered_members(std::span<Member> members, std::vector<std::uint32_t>& order) {
  key_order(members, order);
  Object out;
  out.reserve(order.size());
  for (const std::uint32_t i : order) out.push_back(std::move(members[i]));
  return out;
}

// ---------------------------------------------------------------------------
// Edges that `Unicode::keep_edges` keeps as raw bytes.

constexpr bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// The continuation bytes (at most three, all a sequence can miss) that start `text`.
std::size_t kept_continuation_length(std::string_view text) {
  std::size_t n = 0;
  while (n < 3 && n < text.size() && is_continuation(static_cast<unsigned char>(text[n]))) ++n;
  return n;
}

// The length of the valid but incomplete UTF-8 sequence that ends `text`
// (one to three bytes), or 0: the bytes a well-formed character could still
// start with, by the same table that the validator follows (E0 takes A0..BF
// next, ED 80..9F, F0 90..BF, F4 80..8F).
std::size_t kept_prefix_length(std::string_view text) {
  const std::size_t size = text.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto b0 = static_cast<unsigned char>(text[size - back]);
    if (is_continuation(b0)) continue;
    std::size_t need = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    if (back >= need) return 0;
    if (back > 1) {
      const auto b1 = static_cast<unsigned char>(text[size - back + 1]);
      if (b1 < lo || b1 > hi) return 0;
    }
    return back;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The parser core shared by `parse`, `Reader` and the skipper. Functions
// return false after recording the first error and where it happened.

// The top-level members a members-only read builds.
using Keep = std::span<const std::string_view>;

struct Parser {
  explicit Parser(std::string_view t, std::size_t p = 0, Unicode u = Unicode::strict)
      : text(t), pos(p), unicode(u) {}

  // Room for a typical whole document up front. Not in the constructor: a
  // pull reader makes a parser for every key and value it reads, most of
  // which need no stack at all.
  void reserve_stacks() {
    member_stack.reserve(32);
    element_stack.reserve(16);
  }

  std::string_view text;
  std::size_t pos = 0;
  Unicode unicode = Unicode::strict;
  std::string error;
  std::size_t error_pos = 0;

  [[gnu::cold]] bool fail(std::string_view message, std::size_t at) {
    error.assign(message);
    error_pos = std::min(at, text.size());
    return false;
  }
  // Fails at the byte just read (so the column counts it).
  [[gnu::cold]] bool fail_here(std::string_view message) { return fail(message, pos + 1); }

  [[nodiscard]] bool at_end() const { return pos >= text.size(); }
  [[nodiscard]] unsigned char cur() const { return static_cast<unsigned char>(text[pos]); }

  void skip_space() {
    while (pos < text.size() && is_space(cur())) ++pos;
  }

  // Reads a JSON string whose opening quote is at `pos`. With `out` null the
  // string is only validated. `value` tells a string value from a key: only
  // a value keeps surrogates at its edges.
  bool parse_string(std::string* out, bool value = false) {
    ++pos;  // opening quote
    const std::size_t start = pos;
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t i = pos + plain_prefix(data + pos, size - pos);
    while (i < size && !string_stop[static_cast<unsigned char>(data[i])]) ++i;
    if (i < size && data[i] == '"') {
      if (out != nullptr) out->append(data + start, i - start);
      pos = i + 1;
      return true;
    }
    const std::size_t begin = out != nullptr ? out->size() : 0;
    if (out != nullptr) out->append(data + start, i - start);
    pos = i;
    return parse_string_slow(out, begin, value && unicode == Unicode::keep_edges);
  }

  // From `pos` to the closing quote; the string's text starts at `begin` in
  // `out`. With `keep_edges`, see Unicode::keep_edges.
  [[gnu::noinline]] bool parse_string_slow(std::string* out, std::size_t begin, bool keep_edges) {
    const char* data = text.data();
    const std::size_t size = text.size();
    while (true) {
      if (pos >= size) return fail("EOF while parsing a string", size);
      const auto c = static_cast<unsigned char>(data[pos]);
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c == '\\') {
        if (!parse_escape(out, begin, keep_edges)) return false;
        continue;
      }
      if (c < 0x20) {
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c < 0x80) {
        std::size_t j = pos + 1;
        while (j < size && !string_stop[static_cast<unsigned char>(data[j])]) ++j;
        if (out != nullptr) out->append(data + pos, j - pos);
        pos = j;
        continue;
      }
      // A run of non-ASCII bytes is valid exactly when each character in it is:
      // no character spans an ASCII byte.
      std::size_t j = pos + 1;
      while (j < size && static_cast<unsigned char>(data[j]) >= 0x80) ++j;
      const std::string_view run(data + pos, j - pos);
      if (!text::is_valid_utf8(run)) {
        if (unicode == Unicode::strict) return fail_utf8(run);
        if (out != nullptr) {
          if (keep_edges) {
            append_keeping_edges(*out, run, out->size() == begin, j < size && data[j] == '"');
          } else {
            text::append_utf8_lossy(*out, run);
          }
        }
      } else if (out != nullptr) {
        out->append(run);
      }
      pos = j;
    }
  }

  // An ill-formed run of non-ASCII bytes read with kept edges: continuation
  // bytes that start the string (`first`) and a valid incomplete sequence
  // that ends it (`last`) stay as they are, for the stream to complete them
  // with its neighbouring values; the rest reads as U+FFFD. Neither edge
  // swallows a byte that reading the run whole would give to a neighbour: a
  // continuation byte never starts a sequence and a lead byte never continues
  // one.
  [[gnu::cold]] static void append_keeping_edges(std::string& out, std::string_view run, bool first,
                                                 bool last) {
    const std::size_t lead = first ? kept_continuation_length(run) : 0;
    const std::string_view rest = run.substr(lead);
    const std::size_t tail = last ? kept_prefix_length(rest) : 0;
    out.append(run.substr(0, lead));
    text::append_utf8_lossy(out, rest.substr(0, rest.size() - tail));
    out.append(rest.substr(rest.size() - tail));
  }

  // Fails at the first ill-formed character of `run`, which starts at `pos`.
  [[gnu::cold]] bool fail_utf8(std::string_view run) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::size_t at = 0;
    while (at < run.size()) {
      const std::size_t start = at;
      if (text::decode_one(run, at) == text::replacement_character &&
          run.substr(start, at - start) != replacement) {
        pos += start;
        break;
      }
    }
    return fail_here("invalid unicode code point");
  }

  bool read_hex4(char32_t& value) {
    value = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos >= text.size()) return fail("EOF while parsing a string", text.size());
      const int h = hex_value(cur());
      if (h < 0) return fail_here("invalid escape");
      value = (value << 4) | static_cast<char32_t>(h);
      ++pos;
    }
    return true;
  }

  bool parse_escape(std::string* out, std::size_t begin, bool keep_edges) {
    ++pos;  // backslash
    if (pos >= text.size()) return fail("EOF while parsing a string", text.size());
    const char e = text[pos];
    char decoded = 0;
    switch (e) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': {
        ++pos;
        char32_t cp = 0;
        if (!read_hex4(cp)) return false;
        if (unicode != Unicode::strict && cp >= 0xD800 && cp <= 0xDFFF) {
          return lenient_surrogate(cp, out, begin, keep_edges);
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate in hex escape", pos);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos + 1 >= text.size() || text[pos] != '\\' || text[pos + 1] != 'u') {
            return fail("lone surrogate in hex escape", pos);
          }
          pos += 2;
          char32_t low = 0;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate in hex escape", pos);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) text::append_utf8(*out, cp);
        return true;
      }
      default:
        return fail_here("invalid escape");
    }
    if (out != nullptr) *out += decoded;
    ++pos;
    return true;
  }

  // A surrogate escape `cp`, read up to `pos`, outside strict reading: joined
  // with a low surrogate escape that follows at once, else unpaired, which is
  // U+FFFD or kept at an edge. Whatever follows an unpaired high surrogate is
  // read afresh, as Python's decoder reads it.
  [[gnu::cold]] bool lenient_surrogate(char32_t cp, std::string* out, std::size_t begin,
                                       bool keep_edges) {
    if (cp <= 0xDBFF && pos + 6 <= text.size() && text[pos] == '\\' && text[pos + 1] == 'u') {
      char32_t low = 0;
      bool hex = true;
      for (std::size_t k = 2; k < 6; ++k) {
        const int h = hex_value(static_cast<unsigned char>(text[pos + k]));
        hex = hex && h >= 0;
        low = (low << 4) | static_cast<char32_t>(h < 0 ? 0 : h);
      }
      if (hex && low >= 0xDC00 && low <= 0xDFFF) {
        pos += 6;
        if (out != nullptr)
          text::append_utf8(*out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
    }
    if (out == nullptr) return true;
    const bool edge = cp <= 0xDBFF ? pos < text.size() && text[pos] == '"' : out->size() == begin;
    if (keep_edges && edge) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      text::append_utf8(*out, text::replacement_character);
    }
    return true;
  }

  // Scans a number's grammar from `pos`; sets `is_integer` when it has neither
  // fraction nor exponent.
  bool scan_number(bool& is_integer) {
    const std::size_t size = text.size();
    if (pos < size && text[pos] == '-') ++pos;
    if (pos >= size) return fail("EOF while parsing a value", size);
    if (text[pos] == '0') {
      ++pos;
      if (pos < size && is_digit(cur())) return fail_here("invalid number");
    } else if (is_digit(cur())) {
      while (pos < size && is_digit(cur())) ++pos;
    } else {
      return fail_here("invalid number");
    }
    is_integer = true;
    if (pos < size && text[pos] == '.') {
      is_integer = false;
      ++pos;
      if (pos >= size) return fail("EOF while parsing a value", size);
      if (!is_digit(cur())) return fail_here("invalid number");
      while (pos < size && is_digit(cur())) ++pos;
    }
    if (pos < size && (text[pos] == 'e' || text[pos] == 'E')) {
      is_integer = false;
      ++pos;
      if (pos < size && (text[pos] == '+' || text[pos] == '-')) ++pos;
      if (pos >= size) return fail("EOF while parsing a value", size);
      if (!is_digit(cur())) return fail_here("invalid number");
      while (pos < size && is_digit(cur())) ++pos;
    }
    return true;
  }

  bool parse_number(Value& out) {
    const std::size_t start = pos;
    bool is_integer = false;
    if (!scan_number(is_integer)) return false;
    const char* first = text.data() + start;
    const char* last = text.data() + pos;
    const bool negative = *first == '-';
    if (is_integer) {
      if (!negative) {
        std::uint64_t u = 0;
        if (std::from_chars(first, last, u).ec == std::errc{}) {
          ValueAccess::emplace<std::uint64_t>(out, u);
          return true;
        }
      } else if (last - first != 2 || first[1] != '0') {  // minus zero is a double
        std::int64_t s = 0;
        if (std::from_chars(first, last, s).ec == std::errc{}) {
          if (s >= 0) {
            ValueAccess::emplace<std::uint64_t>(out, static_cast<std::uint64_t>(s));
          } else {
            ValueAccess::emplace<std::int64_t>(out, s);
          }
          return true;
        }
      }
    }
    double d = 0.0;
    const auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(first, last)) return fail("number out of range", pos);
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || ptr != last || !std::isfinite(d)) {
      return fail("number out of range", pos);
    }
    if (is_integer && !(last - first == 2 && negative)) {
      ValueAccess::emplace<BigInteger>(out, BigInteger{std::string(first, last), d});
    } else {
      ValueAccess::emplace<double>(out, d);
    }
    return true;
  }

  // Whether an out-of-range decimal is too large (rather than too small).
  static bool overflows(const char* first, const char* last) {
    const char* p = first;
    if (*p == '-') ++p;
    long long leading = 0;  // power of ten of the first significant digit, plus one
    bool found = false;
    while (p < last && is_digit(static_cast<unsigned char>(*p))) {
      if (*p != '0' && !found) {
        found = true;
        leading = 0;
      }
      if (found) ++leading;
      ++p;
    }
    if (p < last && *p == '.') {
      ++p;
      long long frac_index = 0;
      while (p < last && is_digit(static_cast<unsigned char>(*p))) {
        ++frac_index;
        if (!found && *p != '0') {
          found = true;
          leading = -(frac_index - 1);
        }
        ++p;
      }
    }
    long long exponent = 0;
    if (p < last && (*p == 'e' || *p == 'E')) {
      ++p;
      bool neg = false;
      if (*p == '+' || *p == '-') neg = *p++ == '-';
      while (p < last && exponent < 100000000) exponent = exponent * 10 + (*p++ - '0');
      if (neg) exponent = -exponent;
    }
    return leading + exponent > 0;
  }

  bool parse_literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (pos >= text.size()) return fail("EOF while parsing a value", text.size());
      if (text[pos] != word[k]) return fail_here("expected ident");
      ++pos;
    }
    return true;
  }


  // Reads one value into `out`, which must be null; `depth` is the number of
  // containers already open. With `keep`, an object read here builds only
  // the members it names and validates the others.
  bool parse_value(Value& out, std::size_t depth, const Keep* keep = nullptr) {
    skip_space();
    if (pos >= text.size()) return fail("EOF while parsing a value", text.size());
    switch (text[pos]) {
      case '{':
        return parse_object(out, depth, keep);
      case '[':
        return parse_array(out, depth);
      case '"':
        ValueAccess::emplace<std::string>(out);
        return parse_string(&out.as_string(), true);
      case 't':
        if (!parse_literal("true")) return false;
        ValueAccess::emplace<bool>(out, true);
        return true;
      case 'f':
        if (!parse_literal("false")) return false;
        ValueAccess::emplace<bool>(out, false);
        return true;
      case 'n':
        return parse_literal("null");
      default:
        if (text[pos] == '-' || is_digit(cur())) {
          return parse_number(out);
        }
        return fail_here("expected value");
    }
  }

  bool open_container(std::size_t depth) {
    if (depth + 1 >= max_depth) return fail_here("recursion limit exceeded");
    ++pos;
    return true;
  }

  // The grammar between the values of a container, the one copy that every
  // way of reading (building, skipping, pulling) goes through.
  enum class Step : std::uint8_t { value, end, failed };

  // After "{" (`first`) or after a member's value: consumes the comma, the key
  // (into `key` when given, else only validated) and the colon, giving
  // Step::value positioned at the member's value; or consumes the closing "}".
  Step next_member(bool first, std::string* key) {
    skip_space();
    if (pos >= text.size()) return eof_in_object();
    char c = text[pos];
    if (c == '}') {
      ++pos;
      return Step::end;
    }
    if (!first) {
      if (c != ',') return failed_here("expected `,` or `}`");
      ++pos;
      skip_space();
      if (pos >= text.size()) return eof_in_object();
      c = text[pos];
      if (c == '}') return failed_here("trailing comma");
    }
    if (c != '"') return failed_here("key must be a string");
    if (!parse_string(key)) return Step::failed;
    skip_space();
    if (pos >= text.size()) return eof_in_object();
    if (text[pos] != ':') return failed_here("expected `:`");
    ++pos;
    return Step::value;
  }

  // After "[" (`first`) or after an element: consumes the comma, giving
  // Step::value positioned at the next element; or consumes the closing "]".
  Step next_element(bool first) {
    skip_space();
    if (first) {
      if (pos < text.size() && text[pos] == ']') {
        ++pos;
        return Step::end;
      }
      return Step::value;  // the value itself reports an end of text
    }
    if (pos >= text.size()) {
      fail("EOF while parsing a list", text.size());
      return Step::failed;
    }
    const char c = text[pos];
    if (c == ']') {
      ++pos;
      return Step::end;
    }
    if (c != ',') return failed_here("expected `,` or `]`");
    ++pos;
    skip_space();
    if (pos < text.size() && text[pos] == ']') return failed_here("trailing comma");
    return Step::value;
  }

  [[gnu::cold]] Step eof_in_object() {
    fail("EOF while parsing an object", text.size());
    return Step::failed;
  }
  [[gnu::cold]] Step failed_here(std::string_view message) {
    fail_here(message);
    return Step::failed;
  }

  // Elements and members of the containers being read wait here until their
  // container closes, which then takes exactly as many as it has: no growth
  // of each container's own vector while reading.
  std::vector<Value> element_stack;
  std::vector<Member> member_stack;

  bool parse_array(Value& out, std::size_t depth) {
    if (!open_container(depth)) return false;
    const std::size_t base = element_stack.size();
    for (bool first = true;; first = false) {
      const Step step = next_element(first);
      if (step == Step::failed) return false;
      if (step == Step::end) break;
      Value element;
      if (!parse_value(element, depth + 1)) return false;
      element_stack.push_back(std::move(element));
    }
    const auto first = element_stack.begin() + static_cast<std::ptrdiff_t>(base);
    ValueAccess::emplace<Array>(out, std::make_move_iterator(first),
                                std::make_move_iterator(element_stack.end()));
    element_stack.erase(first, element_stack.end());
    return true;
  }

  bool parse_object(Value& out, std::size_t depth, const Keep* keep) {
    if (!open_container(depth)) return false;
    const std::size_t base = member_stack.size();
    bool sorted = true;
    for (bool first = true;; first = false) {
      const std::size_t index = member_stack.size();
      member_stack.emplace_back();
      const Step step = next_member(first, &member_stack.back().first);
      if (step != Step::value) {
        member_stack.pop_back();
        if (step == Step::failed) return false;
        break;
      }
      if (keep != nullptr &&
          std::find(keep->begin(), keep->end(), member_stack[index].first) == keep->end()) {
        member_stack.pop_back();
        // Validated as reading would: the depth limit and number ranges hold.
        if (!skip_value(true, depth + 1)) return false;
        continue;
      }
      if (sorted && index > base && !(member_stack[index - 1].first < member_stack[index].first)) {
        sorted = false;
      }
      Value member;
      if (!parse_value(member, depth + 1)) return false;
      // Nested containers may have moved the stack: index again, never keep a reference.
      member_stack[index].second = std::move(member);
    }
    const auto first = member_stack.begin() + static_cast<std::ptrdiff_t>(base);
    if (sorted) {
      ValueAccess::emplace<Object>(out, std::make_move_iterator(first),
                                   std::make_move_iterator(member_stack.end()));
    } else {
      ValueAccess::emplace<Object>(
          out, ordered_members(std::span(member_stack).subspan(base), order));
    }
    member_stack.erase(first, member_stack.end());
    return true;
  }
  // Scratch for ordering an object's members.
  std::vector<std::uint32_t> order;

  // Validates one value without building it, at any depth: the only memory is
  // one bit per open container.
  // With `strict`, the skip accepts exactly what reading would: the depth
  // limit counts from `depth`, and a number too large for a double fails.
  bool skip_value(bool strict = false, std::size_t depth = 0) {
    std::vector<bool> in_object;  // per open container: object (true) or array
    while (true) {
      // Expect a value.
      skip_space();
      if (pos >= text.size()) return fail("EOF while parsing a value", text.size());
      const char c = text[pos];
      if (c == '{' || c == '[') {
        if (strict && !open_container(depth + in_object.size())) return false;
        if (!strict) ++pos;
        const bool object = c == '{';
        const Step step = object ? next_member(true, nullptr) : next_element(true);
        if (step == Step::failed) return false;
        if (step == Step::value) {
          in_object.push_back(object);
          continue;
        }
      } else if (c == '"') {
        if (!parse_string(nullptr)) return false;
      } else if (c == 't') {
        if (!parse_literal("true")) return false;
      } else if (c == 'f') {
        if (!parse_literal("false")) return false;
      } else if (c == 'n') {
        if (!parse_literal("null")) return false;
      } else if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
        const std::size_t start = pos;
        bool is_integer = false;
        if (!scan_number(is_integer)) return false;
        // A fraction, an exponent or a whole number of more digits than any
        // 64-bit one can be out of a double's range; shorter whole numbers
        // always read.
        if (strict && (!is_integer || pos - start > 20)) {
          pos = start;
          Value number;
          if (!parse_number(number)) return false;
        }
      } else {
        return fail_here("expected value");
      }
      // After a value: close containers or move to the next element.
      while (!in_object.empty()) {
        const bool object = in_object.back();
        const Step step = object ? next_member(false, nullptr) : next_element(false);
        if (step == Step::failed) return false;
        if (step == Step::value) break;
        in_object.pop_back();
      }
      if (in_object.empty()) return true;
    }
  }
};

ReadError make_error(std::string_view text, std::string message, std::size_t at) {
  ReadError e;
  e.message = std::move(message);
  at = std::min(at, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  const char* data = text.data();
  for (const char* p = static_cast<const char*>(std::memchr(data, '\n', at)); p != nullptr;
       p = static_cast<const char*>(std::memchr(p + 1, '\n', at - (p + 1 - data)))) {
    ++line;
    line_start = static_cast<std::size_t>(p - data) + 1;
    if (line_start >= at) break;
  }
  e.line = line;
  e.column = at - line_start;
  return e;
}

ReadError parser_error(const Parser& p) { return make_error(p.text, p.error, p.error_pos); }


}  // namespace

// ---------------------------------------------------------------------------
// Value.

Value::Value(Object o) {
  const bool sorted = std::adjacent_find(o.begin(), o.end(), [](const Member& a, const Member& b) {
                        return !(a.first < b.first);
                      }) == o.end();
  if (sorted) {
    data_ = std::move(o);
  } else {
    std::vector<std::uint32_t> order;
    data_ = ordered_members(o, order);
  }
}

Value Value::from_sorted_unique(Object members) { return Value(Data(std::move(members))); }

Kind Value::kind() const {
  switch (data_.index()) {
    case 0: return Kind::null;
    case 1: return Kind::boolean;
    case 2: return Kind::unsigned_;
    case 3: return Kind::signed_;
    case 4:
    case 5: return Kind::floating;
    case 6: return Kind::string;
    case 7: return Kind::array;
    default: return Kind::object;
  }
}

double Value::as_double() const {
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
  if (const auto* s = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*s);
  return std::get<BigInteger>(data_).approx;
}

const Value* Value::find(std::string_view key) const {
  const auto* members = std::get_if<Object>(&data_);
  if (members == nullptr) return nullptr;
  if (members->size() <= 8) {
    for (const Member& m : *members) {
      if (m.first == key) return &m.second;
    }
    return nullptr;
  }
  const auto it = std::lower_bound(members->begin(), members->end(), key,
                                   [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == members->end() || it->first != key) return nullptr;
  return &it->second;
}

const Value* Value::pointer(std::string_view path) const {
  const Value* current = this;
  if (path.empty()) return current;
  if (path.front() != '/') return nullptr;
  std::string token;
  std::size_t at = 1;
  while (true) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    token.clear();
    for (std::size_t i = at; i < end; ++i) {
      if (path[i] == '~') {
        if (i + 1 >= end) return nullptr;
        if (path[i + 1] == '0') {
          token += '~';
        } else if (path[i + 1] == '1') {
          token += '/';
        } else {
          return nullptr;
        }
        ++i;
      } else {
        token += path[i];
      }
    }
    if (current->is_object()) {
      current = current->find(token);
    } else if (current->is_array()) {
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      const auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      if (ec != std::errc{} || p != token.data() + token.size()) return nullptr;
      const Array& items = current->as_array();
      current = index < items.size() ? &items[index] : nullptr;
    } else {
      return nullptr;
    }
    if (current == nullptr || end == path.size()) return current;
    at = end + 1;
  }
}

Value& Value::set(std::string key, Value value) {
  if (is_null()) data_ = Object{};
  Object& members = std::get<Object>(data_);
  const auto it = std::lower_bound(members.begin(), members.end(), key,
                                   [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != members.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return members.emplace(it, std::move(key), std::move(value))->second;
}

std::optional<Value> Value::take(std::string_view key) {
  auto* members = std::get_if<Object>(&data_);
  if (members == nullptr) return std::nullopt;
  const auto it = std::lower_bound(members->begin(), members->end(), key,
                                   [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == members->end() || it->first != key) return std::nullopt;
  Value taken = std::move(it->second);
  members->erase(it);
  return taken;
}

void Value::push_back(Value value) {
  if (is_null()) data_ = Array{};
  std::get<Array>(data_).push_back(std::move(value));
}

bool Value::operator==(const Value& other) const { return data_ == other.data_; }

// ---------------------------------------------------------------------------
// Errors and descriptions.

std::string ReadError::text() const {
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

namespace frame {

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  std::string out = "invalid length ";
  out += std::to_string(count);
  out += ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view name) {
  std::string out = "missing field `";
  out += name;
  out += '`';
  return out;
}

std::string duplicate_field(std::string_view name) {
  std::string out = "duplicate field `";
  out += name;
  out += '`';
  return out;
}

std::string unknown_variant(std::string_view value, std::span<const std::string_view> accepted) {
  std::string out = "unknown variant `";
  out += value;
  out += "`, expected ";
  if (accepted.empty()) {
    out = "unknown variant `";
    out += value;
    out += "`, there are no variants";
    return out;
  }
  if (accepted.size() == 1) {
    out += '`';
    out += accepted[0];
    out += '`';
  } else if (accepted.size() == 2) {
    out += '`';
    out += accepted[0];
    out += "` or `";
    out += accepted[1];
    out += '`';
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      if (i > 0) out += ", ";
      out += '`';
      out += accepted[i];
      out += '`';
    }
  }
  return out;
}

std::string no_untagged_match(std::string_view type_name) {
  std::string out = "data did not match any variant of untagged enum ";
  out += type_name;
  return out;
}

}  // namespace frame

std::string describe(const Value& value) {
  std::string out;
  switch (value.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_:
      out = "integer `";
      write_u64(value.as_u64(), out);
      break;
    case Kind::signed_:
      out = "integer `";
      write_i64(value.as_i64(), out);
      break;
    case Kind::floating:
      out = "floating point `";
      write_double(value.as_double(), out);
      break;
    case Kind::string:
      out = "string ";
      write_string(value.as_string(), out);
      return out;
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  out += '`';
  return out;
}

std::expected<std::string, std::string> take_string(Value&& value) {
  if (!value.is_string()) return std::unexpected(frame::invalid_type(describe(value), expect::string));
  return std::move(value.as_string());
}

std::expected<bool, std::string> to_bool(const Value& value) {
  if (!value.is_bool()) return std::unexpected(frame::invalid_type(describe(value), expect::boolean));
  return value.as_bool();
}

std::expected<std::uint64_t, std::string> to_u64(const Value& value) {
  if (value.is_u64()) return value.as_u64();
  if (value.is_i64()) return std::unexpected(frame::invalid_value(describe(value), expect::u64));
  return std::unexpected(frame::invalid_type(describe(value), expect::u64));
}

std::expected<std::int64_t, std::string> to_i64(const Value& value) {
  if (value.is_i64()) return value.as_i64();
  if (value.is_u64()) {
    if (value.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value.as_u64());
    }
    return std::unexpected(frame::invalid_value(describe(value), expect::i64));
  }
  return std::unexpected(frame::invalid_type(describe(value), expect::i64));
}

std::expected<double, std::string> to_f64(const Value& value) {
  if (value.is_number()) return value.as_double();
  return std::unexpected(frame::invalid_type(describe(value), expect::f64));
}

// ---------------------------------------------------------------------------
// Reading.

namespace {

// The reader alone: one document, with `keep` applied to a top-level object.
std::expected<Value, ReadError> read_document(std::string_view text, const Keep* keep,
                                              Unicode unicode) {
  Parser p{text, 0, unicode};
  p.reserve_stacks();
  Value value;
  if (!p.parse_value(value, 0, keep)) return std::unexpected(parser_error(p));
  p.skip_space();
  if (!p.at_end()) {
    p.fail_here("trailing characters");
    return std::unexpected(parser_error(p));
  }
  return value;
}

}  // namespace

// The fast path serves every mode: it takes only documents that are valid
// Unicode throughout, which every mode reads alike.
std::expected<Value, ReadError> parse(std::string_view text, Unicode unicode) {
  if (auto fast = json_fast::parse(text)) return std::move(*fast);
  return read_document(text, nullptr, unicode);
}

std::expected<Value, ReadError> parse_members(std::string_view text,
                                              std::span<const std::string_view> keep,
                                              Unicode unicode) {
  if (auto fast = json_fast::parse_members(text, keep)) return std::move(*fast);
  return read_document(text, &keep, unicode);
}

namespace {

// The three bytes of a surrogate as `Unicode::keep_edges` keeps it, from `at`
// in `text`: its value, or nothing for anything else.
std::optional<char16_t> kept_surrogate(std::string_view text, std::size_t at) {
  if (at + 3 > text.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[at]);
  const auto b1 = static_cast<unsigned char>(text[at + 1]);
  const auto b2 = static_cast<unsigned char>(text[at + 2]);
  if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return std::nullopt;
  return static_cast<char16_t>(0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Settles the kept piece that starts `text` at `from`: a low surrogate or
// continuation bytes.
void settle_start(std::string& text, std::size_t from) {
  if (from >= text.size()) return;
  const auto b0 = static_cast<unsigned char>(text[from]);
  if (b0 < 0x80) return;
  const std::string_view rest = std::string_view(text).substr(from);
  if (kept_low_surrogate_at_start(rest)) {
    text.replace(from, 3, replacement);
    return;
  }
  const std::size_t n = kept_continuation_length(rest);
  if (n == 0) return;
  std::string replaced;
  for (std::size_t i = 0; i < n; ++i) replaced += replacement;
  text.replace(from, n, replaced);
}

}  // namespace

std::optional<char16_t> kept_high_surrogate_at_end(std::string_view text) noexcept {
  if (text.size() < 3) return std::nullopt;
  const auto cp = kept_surrogate(text, text.size() - 3);
  if (!cp || *cp > 0xDBFF) return std::nullopt;
  return cp;
}

std::optional<char16_t> kept_low_surrogate_at_start(std::string_view text) noexcept {
  const auto cp = kept_surrogate(text, 0);
  if (!cp || *cp < 0xDC00) return std::nullopt;
  return cp;
}

std::size_t kept_prefix_at_end(std::string_view text) noexcept {
  return kept_prefix_length(text);
}

std::size_t kept_continuation_at_start(std::string_view text) noexcept {
  return kept_continuation_length(text);
}

std::size_t join_candidate_at_end(std::string_view text) noexcept {
  // Valid text ends in an ASCII byte or a complete sequence: the common case
  // costs one look at the last byte.
  if (text.empty() || static_cast<unsigned char>(text.back()) < 0x80) return 0;
  if (kept_high_surrogate_at_end(text)) return 3;
  return kept_prefix_length(text);
}

void join_kept(std::string& joined, std::string_view next) {
  if (next.empty()) return;
  std::size_t taken = 0;
  if (const auto high = kept_high_surrogate_at_end(joined)) {
    joined.resize(joined.size() - 3);
    if (const auto low = kept_low_surrogate_at_start(next)) {
      text::append_utf8(joined,
                        0x10000 + ((char32_t{*high} - 0xD800) << 10) + (char32_t{*low} - 0xDC00));
      taken = 3;
    } else {
      joined += replacement;
    }
  } else if (const std::size_t held = kept_prefix_length(joined)) {
    const std::size_t lead = kept_continuation_length(next);
    std::string sequence = joined.substr(joined.size() - held);
    sequence.append(next.substr(0, lead));
    joined.resize(joined.size() - held);
    if (lead == next.size() && kept_prefix_length(sequence) == sequence.size()) {
      // Still incomplete, and nothing else came: it waits for the next value.
      joined += sequence;
      return;
    }
    text::append_utf8_lossy(joined, sequence);
    taken = lead;
  }
  const std::size_t from = joined.size();
  joined.append(next.substr(taken));
  if (taken == 0) settle_start(joined, from);
}

void settle_kept(std::string& text) {
  // Every kept piece starts or ends with a byte of 0x80 or more at an edge.
  if (text.empty() || (static_cast<unsigned char>(text.front()) < 0x80 &&
                       static_cast<unsigned char>(text.back()) < 0x80)) {
    return;
  }
  if (kept_high_surrogate_at_end(text)) {
    text.replace(text.size() - 3, 3, replacement);
  } else if (const std::size_t n = kept_prefix_length(text)) {
    text.replace(text.size() - n, n, replacement);
  }
  settle_start(text, 0);
}

void settle_kept(Value& value) {
  switch (value.kind()) {
    case Kind::string:
      settle_kept(value.as_string());
      return;
    case Kind::array:
      for (Value& item : value.as_array()) settle_kept(item);
      return;
    case Kind::object:
      for (Member& member : ValueAccess::members(value)) settle_kept(member.second);
      return;
    default:
      return;
  }
}

struct ReaderAccess {
  // Runs `fn` on a parser positioned where the reader is, then moves the reader on.
  template <typename Fn>
  static auto run(Reader& r, Fn&& fn) {
    Parser p{r.text_, r.pos_, r.unicode_};
    auto result = fn(p);
    r.pos_ = p.pos;
    return std::pair{std::move(result), std::move(p)};
  }
};

Reader::Next Reader::peek() {
  while (pos_ < text_.size() && is_space(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  if (pos_ >= text_.size()) return Next::end;
  switch (text_[pos_]) {
    case 'n': return Next::null;
    case 't':
    case 'f': return Next::boolean;
    case '"': return Next::string;
    case '[': return Next::array;
    case '{': return Next::object;
    default:
      if (text_[pos_] == '-' || is_digit(static_cast<unsigned char>(text_[pos_]))) {
        return Next::number;
      }
      return Next::invalid;
  }
}

std::expected<Value, ReadError> Reader::read_value() {
  Value value;
  auto [ok, p] = ReaderAccess::run(*this, [&](Parser& parser) {
    return parser.parse_value(value, depth_);
  });
  if (!ok) return std::unexpected(parser_error(p));
  return value;
}

std::expected<void, ReadError> Reader::skip_value() {
  auto [ok, p] = ReaderAccess::run(*this, [](Parser& parser) { return parser.skip_value(); });
  if (!ok) return std::unexpected(parser_error(p));
  return {};
}

std::expected<void, ReadError> Reader::skip_value_as_read() {
  auto [ok, p] = ReaderAccess::run(
      *this, [&](Parser& parser) { return parser.skip_value(true, depth_); });
  if (!ok) return std::unexpected(parser_error(p));
  return {};
}

bool Reader::take_null() {
  if (peek() != Next::null) return false;
  if (text_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

std::expected<void, ReadError> Reader::begin_object() {
  if (peek() != Next::object) return unexpected("expected `{`");
  if (depth_ + 1 >= max_depth) {
    return std::unexpected(make_error(text_, "recursion limit exceeded", pos_ + 1));
  }
  ++pos_;
  ++depth_;
  started_.push_back(false);
  return {};
}

std::expected<void, ReadError> Reader::begin_array() {
  if (peek() != Next::array) return unexpected("expected `[`");
  if (depth_ + 1 >= max_depth) {
    return std::unexpected(make_error(text_, "recursion limit exceeded", pos_ + 1));
  }
  ++pos_;
  ++depth_;
  started_.push_back(false);
  return {};
}

std::expected<std::optional<std::string>, ReadError> Reader::next_key() {
  // The key is read in its place in the result, which is returned as it
  // stands: no move of the string on the walkers' hot path.
  std::expected<std::optional<std::string>, ReadError> key(std::in_place, std::in_place);
  Parser p{text_, pos_, unicode_};
  const Parser::Step step = p.next_member(!started_.back(), &**key);
  if (step == Parser::Step::failed) {
    key = std::unexpected(parser_error(p));
    return key;
  }
  pos_ = p.pos;
  if (step == Parser::Step::end) {
    started_.pop_back();
    --depth_;
    key->reset();
    return key;
  }
  started_.back() = true;
  return key;
}

std::expected<bool, ReadError> Reader::next_element() {
  Parser p{text_, pos_, unicode_};
  p.skip_space();
  if (p.at_end()) {
    // Unlike a whole read, a pulled array names itself at the end of the text.
    p.fail("EOF while parsing a list", text_.size());
    return std::unexpected(parser_error(p));
  }
  const Parser::Step step = p.next_element(!started_.back());
  if (step == Parser::Step::failed) return std::unexpected(parser_error(p));
  pos_ = p.pos;
  if (step == Parser::Step::end) {
    started_.pop_back();
    --depth_;
    return false;
  }
  started_.back() = true;
  return true;
}

std::expected<void, ReadError> Reader::end_array_exact() {
  Parser p{text_, pos_, unicode_};
  p.skip_space();
  if (p.at_end()) {
    p.fail("EOF while parsing a list", text_.size());
    return std::unexpected(parser_error(p));
  }
  const char c = text_[p.pos];
  if (c == ']') {
    pos_ = p.pos + 1;
    started_.pop_back();
    --depth_;
    return {};
  }
  if (c == ',' && started_.back()) {
    ++p.pos;
    p.skip_space();
    if (!p.at_end() && text_[p.pos] == ']') {
      p.fail_here("trailing comma");
    } else {
      p.fail_here("trailing characters");
    }
    return std::unexpected(parser_error(p));
  }
  p.fail_here(started_.back() ? "expected `,` or `]`" : "trailing characters");
  return std::unexpected(parser_error(p));
}

std::expected<void, ReadError> Reader::finish() {
  if (peek() == Next::end) return {};
  return std::unexpected(make_error(text_, "trailing characters", pos_ + 1));
}

std::unexpected<ReadError> Reader::wrong_kind(std::string_view expectation) {
  if (peek() == Next::end) return unexpected("EOF while parsing a value");
  auto value = read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  return unexpected(frame::invalid_type(describe(*value), expectation));
}

ReadError Reader::fail(std::string message) const {
  return make_error(text_, std::move(message), pos_);
}

std::expected<std::optional<std::size_t>, ReadError> ObjectCursor::next() {
  if (!started_) {
    started_ = true;
    if (auto opened = reader_.begin_object(); !opened) return std::unexpected(opened.error());
  }
  while (true) {
    auto key = reader_.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!key->has_value()) return std::optional<std::size_t>();
    const std::string& name = **key;
    std::size_t index = fields_.size();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i] == name) {
        index = i;
        break;
      }
    }
    if (index == fields_.size()) {
      if (auto skipped = reader_.skip_value(); !skipped) return std::unexpected(skipped.error());
      continue;
    }
    if (seen(index)) return reader_.unexpected(frame::duplicate_field(name));
    seen_ |= std::uint64_t{1} << index;
    return std::optional<std::size_t>(index);
  }
}

std::expected<void, ReadError> ObjectCursor::check_required(std::uint64_t required) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (((required >> i) & 1U) != 0 && !seen(i)) {
      return reader_.unexpected(frame::missing_field(fields_[i]));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Member walkers.

bool read_into(Reader& reader, std::optional<Value>& slot) {
  auto value = reader.read_value();
  if (!value) return false;
  slot = std::move(*value);
  return true;
}

bool skip(Reader& reader) { return reader.skip_value_as_read().has_value(); }

const std::string* string_in(const std::optional<Value>& slot) {
  return slot && slot->is_string() ? &slot->as_string() : nullptr;
}

// ---------------------------------------------------------------------------
// Writing.

void write_string(std::string_view text, std::string& out) {
  out += '"';
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (!needs_escape[c]) continue;
    out.append(data + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        constexpr char hex[] = "0123456789abcdef";
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      }
    }
  }
  out.append(data + run, size - run);
  out += '"';
}

void write_u64(std::uint64_t v, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::int64_t v, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_double(double v, std::string& out) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  bool fraction_or_exponent = false;
  for (const char* p = buf; p < r.ptr; ++p) {
    out += *p;
    if (*p == '.') fraction_or_exponent = true;
    if (*p == 'e') {
      // The exponent without "+" or leading zeros: "1e21", "1.5e-7".
      fraction_or_exponent = true;
      ++p;
      if (*p == '-') out += *p++;
      if (*p == '+') ++p;
      while (p + 1 < r.ptr && *p == '0') ++p;
      out.append(p, static_cast<std::size_t>(r.ptr - p));
      break;
    }
  }
  if (!fraction_or_exponent) out += ".0";
}

namespace {

void write_value(const Value& value, std::string& out, int indent, int level) {
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (value.kind()) {
    case Kind::null: out += "null"; return;
    case Kind::boolean: out += value.as_bool() ? "true" : "false"; return;
    case Kind::unsigned_: write_u64(value.as_u64(), out); return;
    case Kind::signed_: write_i64(value.as_i64(), out); return;
    case Kind::floating:
      if (const BigInteger* big = value.big_integer()) {
        out += big->digits;
      } else {
        write_double(value.as_double(), out);
      }
      return;
    case Kind::string: write_string(value.as_string(), out); return;
    case Kind::array: {
      const Array& items = value.as_array();
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        if (indent > 0) newline(level + 1);
        write_value(items[i], out, indent, level + 1);
      }
      if (indent > 0 && !items.empty()) newline(level);
      out += ']';
      return;
    }
    case Kind::object: {
      const Object& members = value.as_object();
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        if (indent > 0) newline(level + 1);
        write_string(members[i].first, out);
        out += indent > 0 ? ": " : ":";
        write_value(members[i].second, out, indent, level + 1);
      }
      if (indent > 0 && !members.empty()) newline(level);
      out += '}';
      return;
    }
  }
}

}  // namespace

void write(const Value& value, std::string& out) { write_value(value, out, 0, 0); }

std::string to_string(const Value& value) {
  std::string out;
  write(value, out);
  return out;
}

void write_pretty(const Value& value, std::string& out) {
  write_value(value, out, 2, 0);
  out += '\n';
}

}  // namespace velmar_platform::json
