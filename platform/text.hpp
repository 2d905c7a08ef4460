#pragma once

// Text helpers over UTF-8 held in std::string_view. Nothing here consults a locale: the
// results are the same on every machine.
//
// Wherever text is changed, it is walked character by character (Unicode scalar values), never
// byte by byte, so no helper splits a multi-byte character. Bytes that are not valid UTF-8 are
// read as U+FFFD, one per maximal subpart of an ill-formed sequence (the rule that browsers and
// the Unicode standard recommend), so every helper also gives a definite answer for bad input.

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace velmar_platform::text {

inline constexpr char32_t replacement_character = U'\uFFFD';

// Matches an rvalue std::string: the view-returning helpers delete that overload, because the
// view would point into a temporary that dies at the end of the statement.
template <class S>
concept TemporaryString =
    std::same_as<std::remove_cvref_t<S>, std::string> && !std::is_lvalue_reference_v<S>;

// True for the 25 characters of the Unicode White_Space property: U+0009 to U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
// Format characters such as U+200B and U+FEFF are not white space.
[[nodiscard]] constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Removes White_Space characters from the ends. The result is a view into `text`. Bytes that
// are not valid UTF-8 are never white space, so bad input is never cut inside a sequence.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_start(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_end(std::string_view text) noexcept;
template <TemporaryString S>
std::string_view trim(S&&) = delete;
template <TemporaryString S>
std::string_view trim_start(S&&) = delete;
template <TemporaryString S>
std::string_view trim_end(S&&) = delete;

// Maps A-Z to a-z and leaves every other byte as it is, so non-ASCII letters keep their case
// and multi-byte characters pass through untouched.
[[nodiscard]] std::string ascii_lower(std::string_view text);
void ascii_lower_in_place(std::string& text) noexcept;

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated or stray sequence.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Reads the character that starts at byte `pos` (which must be < bytes.size()) and moves `pos`
// past it. An ill-formed sequence reads as U+FFFD and `pos` moves past its maximal subpart
// (at least one byte), so repeated calls always make progress and never skip a valid character.
[[nodiscard]] char32_t decode_one(std::string_view bytes, std::size_t& pos) noexcept;

// `bytes` as valid UTF-8: every ill-formed sequence (maximal subpart) becomes U+FFFD and every
// valid character is kept. Valid input comes back unchanged.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);
void append_utf8_lossy(std::string& out, std::string_view bytes);

// Number of bytes that append_utf8 writes for `c`: 1 to 4 (3 for a value that is not a
// Unicode scalar value, which is written as U+FFFD).
[[nodiscard]] constexpr std::size_t utf8_size(char32_t c) noexcept {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000 || c > 0x10FFFF) return 3;
  return 4;
}

// Replaces each NUL character of `text` by U+FFFD. A NUL ends a text for whoever reads it as a
// C string, so no message should hold one, yet a body or a caller's value may bring one along.
// A NUL byte is never part of a longer sequence, so nothing else changes.
void replace_nul_in_place(std::string& text);

// Appends the UTF-8 form of `c`. A surrogate or a value above U+10FFFF is written as U+FFFD,
// so the output is always valid UTF-8.
void append_utf8(std::string& out, char32_t c);

// Number of characters in `text`, an ill-formed sequence counting as the one U+FFFD that it
// decodes to.
[[nodiscard]] std::size_t char_count(std::string_view text) noexcept;

// The first `max_chars` characters of `text` (all of it when shorter), as a view into `text`.
// Characters are counted as by char_count, so the cut never falls inside a sequence, valid or not.
[[nodiscard]] std::string_view truncate_chars(std::string_view text,
                                              std::size_t max_chars) noexcept;
template <TemporaryString S>
std::string_view truncate_chars(S&&, std::size_t) = delete;

// The longest prefix of `text` that is at most `max_bytes` long and ends on a character
// boundary, as a view into `text`.
[[nodiscard]] std::string_view truncate_bytes(std::string_view text,
                                              std::size_t max_bytes) noexcept;
template <TemporaryString S>
std::string_view truncate_bytes(S&&, std::size_t) = delete;

// False for a character that a message should not show raw: control characters, format
// characters (U+200B, U+FEFF, bidirectional controls), separators other than U+0020 (U+00A0,
// U+2028, U+3000, ...), private-use characters, surrogates, noncharacters and code points that
// Unicode 14.0 leaves unassigned.
[[nodiscard]] bool is_printable(char32_t c) noexcept;

// Quotes a value for an error message: between double quotation marks, with a backslash before
// each `"` and `\`, tab, carriage return, line feed and NUL written as \t, \r, \n and \0, and
// every other character that is not printable written as \u{...} with its code in lower-case
// hexadecimal without leading zeros (U+007F becomes \u{7f}). The single quotation mark is kept.
// An ill-formed byte sequence shows as U+FFFD.
[[nodiscard]] std::string debug_quote(std::string_view value);
void append_debug_quoted(std::string& out, std::string_view value);

}  // namespace velmar_platform::text
