// JSON for the contract and the metering path: a value model, a strict reader
// that reports where it stopped, a typed-reading toolkit for records, member
// walkers for stream decoders, and compact and pretty writers.
//
// Reading rules, fixed for every caller:
// - exactly one value, with optional space, tab, line feed or carriage return
//   around it; strict grammar; UTF-8 validated; escapes decoded, surrogate pairs
//   joined, lone surrogates and raw control characters rejected (a provider's
//   documents may be read with invalid UTF-8 and lone surrogates as U+FFFD:
//   see `Unicode`);
// - whole numbers 0..2^64-1 are unsigned, -2^63..-1 signed, every other number
//   (fraction, exponent, out of range, minus zero) a double, correctly rounded;
//   an underflow reads as zero, an overflow is an error;
// - 128 or more arrays and objects open at one time fail with "recursion limit
//   exceeded"; skipping a value validates it fully at any depth without recursion.
// Every error message ends with " at line L column C": lines count from 1,
// columns are bytes since the last line feed at the point where reading stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmar_platform::json {

// Opening this many arrays and objects at one time fails the read.
inline constexpr std::size_t max_depth = 128;

enum class Kind : std::uint8_t { null, boolean, unsigned_, signed_, floating, string, array, object };

class Value;
namespace detail {
struct ValueAccess;
}
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Members sorted by key in byte order, keys unique.
using Object = std::vector<Member>;

// A whole number outside the 64-bit ranges. It behaves as the double nearest to
// it, but keeps its digits so that writing it again reproduces the input.
struct BigInteger {
  std::string digits;
  double approx = 0.0;
  bool operator==(const BigInteger&) const = default;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  explicit Value(bool b) : data_(b) {}
  // Numbers go through the named factories below, so that an int never turns
  // into a boolean by accident.
  template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  Value(T) = delete;
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  // Sorts the members by key; a repeated key keeps its last value.
  Value(Object o);
  Value(BigInteger b) : data_(std::move(b)) {}

  // Numbers: a non-negative signed value is stored as unsigned, so that equal
  // numbers compare equal whichever way they were made.
  static Value from_u64(std::uint64_t v) { return Value(Data(v)); }
  static Value from_i64(std::int64_t v) {
    return v >= 0 ? Value(Data(static_cast<std::uint64_t>(v))) : Value(Data(v));
  }
  static Value from_double(double v) { return Value(Data(v)); }
  static Value empty_object() { return Value(Object{}); }
  // Takes members that are already sorted by key and unique (as the reader
  // produces them), skipping the sort.
  static Value from_sorted_unique(Object members);
  static Value empty_array() { return Value(Array{}); }

  [[nodiscard]] Kind kind() const;
  [[nodiscard]] bool is_null() const { return std::holds_alternative<std::monostate>(data_); }
  [[nodiscard]] bool is_bool() const { return std::holds_alternative<bool>(data_); }
  [[nodiscard]] bool is_u64() const { return std::holds_alternative<std::uint64_t>(data_); }
  [[nodiscard]] bool is_i64() const { return std::holds_alternative<std::int64_t>(data_); }
  // True for doubles and for whole numbers beyond 64 bits.
  [[nodiscard]] bool is_double() const {
    return std::holds_alternative<double>(data_) || std::holds_alternative<BigInteger>(data_);
  }
  [[nodiscard]] bool is_number() const { return is_u64() || is_i64() || is_double(); }
  [[nodiscard]] bool is_string() const { return std::holds_alternative<std::string>(data_); }
  [[nodiscard]] bool is_array() const { return std::holds_alternative<Array>(data_); }
  [[nodiscard]] bool is_object() const { return std::holds_alternative<Object>(data_); }

  // Accessors; calling one on a value of another kind is a programming error.
  [[nodiscard]] bool as_bool() const { return std::get<bool>(data_); }
  [[nodiscard]] std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
  [[nodiscard]] std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
  // Any number as a double.
  [[nodiscard]] double as_double() const;
  [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(data_); }
  [[nodiscard]] std::string& as_string() { return std::get<std::string>(data_); }
  [[nodiscard]] const Array& as_array() const { return std::get<Array>(data_); }
  [[nodiscard]] Array& as_array() { return std::get<Array>(data_); }
  [[nodiscard]] const Object& as_object() const { return std::get<Object>(data_); }
  [[nodiscard]] const BigInteger* big_integer() const { return std::get_if<BigInteger>(&data_); }

  // Object member by key (binary search), or nullptr when this is not an
  // object or has no such member. The pointer lives as long as this value is
  // not modified.
  [[nodiscard]] const Value* find(std::string_view key) const;
  // RFC 6901 JSON Pointer ("" is this value, "/a/0" the first element of a);
  // nullptr when the path does not exist or is malformed.
  [[nodiscard]] const Value* pointer(std::string_view path) const;

  // Object: inserts or replaces the member `key`, keeping the order. A null
  // value becomes an empty object first.
  Value& set(std::string key, Value value);
  // Object: removes the member `key` and returns its value; nothing when this
  // is not an object or has no such member.
  std::optional<Value> take(std::string_view key);
  // Array: appends. A null value becomes an empty array first.
  void push_back(Value value);

  bool operator==(const Value& other) const;

 private:
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                            BigInteger, std::string, Array, Object>;
  explicit Value(Data d) : data_(std::move(d)) {}
  friend struct detail::ValueAccess;
  Data data_;
};

// ---------------------------------------------------------------------------
// Errors.

struct ReadError {
  std::string message;  // without the position
  std::size_t line = 1;
  std::size_t column = 0;
  // The message with " at line L column C" appended.
  [[nodiscard]] std::string text() const;
  bool operator==(const ReadError&) const = default;
};

// The texts of the error frames used by typed readers. Each returns the message
// without a position; `Reader::fail` adds it.
namespace frame {
// "invalid type: <found>, expected <expected>"
[[nodiscard]] std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
[[nodiscard]] std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length <count>, expected <expected>"
[[nodiscard]] std::string invalid_length(std::size_t count, std::string_view expected);
// "missing field `<name>`"
[[nodiscard]] std::string missing_field(std::string_view name);
// "duplicate field `<name>`"
[[nodiscard]] std::string duplicate_field(std::string_view name);
// "unknown variant `<value>`, expected one of `a`, `b`, `c`" (two: "`a` or `b`").
[[nodiscard]] std::string unknown_variant(std::string_view value,
                                          std::span<const std::string_view> accepted);
// "data did not match any variant of untagged enum <type_name>"
[[nodiscard]] std::string no_untagged_match(std::string_view type_name);
}  // namespace frame

// How a value is named in "invalid type" and "invalid value" messages: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
[[nodiscard]] std::string describe(const Value& value);

// Expectation texts by member type.
namespace expect {
inline constexpr std::string_view string = "a string";
inline constexpr std::string_view sequence = "a sequence";
inline constexpr std::string_view map = "a map";
inline constexpr std::string_view boolean = "a boolean";
inline constexpr std::string_view u64 = "u64";
inline constexpr std::string_view i64 = "i64";
inline constexpr std::string_view f64 = "f64";
}  // namespace expect

// Conversions of an already-read value to a member type, failing with the
// frame texts above (no position).
// (Named apart from the writer `to_string`, so that a temporary value can
// never pick the conversion by accident.)
[[nodiscard]] std::expected<std::string, std::string> take_string(Value&& value);
[[nodiscard]] std::expected<bool, std::string> to_bool(const Value& value);
[[nodiscard]] std::expected<std::uint64_t, std::string> to_u64(const Value& value);
[[nodiscard]] std::expected<std::int64_t, std::string> to_i64(const Value& value);
[[nodiscard]] std::expected<double, std::string> to_f64(const Value& value);

// ---------------------------------------------------------------------------
// Reading.

// How a reader treats text inside strings that is not well-formed Unicode.
// Every other rule (grammar, numbers, depth, messages) is the same in each
// mode, and a text that `strict` accepts reads to the same value in all three.
enum class Unicode : std::uint8_t {
  // Invalid UTF-8 fails with "invalid unicode code point", an unpaired
  // surrogate escape with "lone surrogate in hex escape". For documents the
  // host writes.
  strict,
  // Each ill-formed UTF-8 sequence (maximal subpart) and each unpaired
  // surrogate escape reads as U+FFFD, as Python's and the provider SDKs'
  // decoders read them. For documents a provider sends.
  replace,
  // As `replace`, except that in a string value (not a key) what a stream
  // may complete with its neighbouring values is kept: an unpaired high
  // surrogate escape that ends the string and an unpaired low one that
  // starts it, as their three-byte generalised UTF-8 form (ED A0..BF xx); a
  // valid but incomplete UTF-8 sequence that ends it and the continuation
  // bytes (at most three) that start it, as their raw bytes. No valid text
  // holds these, so a stream can join a character that a server split
  // across two values. Such text must pass through `join_kept` or
  // `settle_kept` before it leaves the reader's caller.
  keep_edges,
};

// Reads one whole document. The value owns its data.
[[nodiscard]] std::expected<Value, ReadError> parse(std::string_view text,
                                                    Unicode unicode = Unicode::strict);

// Reads one document as `parse` does, accepting and refusing exactly the same
// texts with the same messages, but when it is an object only the top-level
// members named in `keep` are built; the others are validated and dropped.
// For callers that look at a few members of large bodies.
[[nodiscard]] std::expected<Value, ReadError> parse_members(std::string_view text,
                                                            std::span<const std::string_view> keep,
                                                            Unicode unicode = Unicode::strict);

// What `Unicode::keep_edges` keeps. A kept high surrogate (0xD800..0xDBFF)
// at the end of `text`, or a kept low one (0xDC00..0xDFFF) at its start;
// nothing when there is none.
[[nodiscard]] std::optional<char16_t> kept_high_surrogate_at_end(std::string_view text) noexcept;
[[nodiscard]] std::optional<char16_t> kept_low_surrogate_at_start(std::string_view text) noexcept;
// The length of the valid but incomplete UTF-8 sequence ending `text` (1 to
// 3 bytes), or 0; the number of continuation bytes starting it (0 to 3).
[[nodiscard]] std::size_t kept_prefix_at_end(std::string_view text) noexcept;
[[nodiscard]] std::size_t kept_continuation_at_start(std::string_view text) noexcept;
// The length of what a later value may still complete at the end of `text`:
// 3 for a kept high surrogate, else that of a kept incomplete sequence, else 0.
[[nodiscard]] std::size_t join_candidate_at_end(std::string_view text) noexcept;

// Appends `next`, a string value read with `Unicode::keep_edges`, to
// `joined`, which is empty or the result of earlier calls: what a stream
// shows for those values in a row. At the seam, a kept high surrogate and a
// kept low one become their character, and a kept incomplete sequence takes
// the continuation bytes that start `next`; every other kept piece becomes
// U+FFFD as Python's decoder reads the values' bytes in a row. Only the join
// candidate (see `join_candidate_at_end`) ending the result stays kept, for
// the next call; an empty `next` leaves it waiting. `settle_kept` then ends
// the text. (Values go in one at a time because their concatenation is
// ambiguous: a kept sequence ED ending one value and the continuation bytes
// A0 80 starting the next have the bytes of a kept high surrogate.)
void join_kept(std::string& joined, std::string_view next);

// Replaces every kept piece with U+FFFD, in a string or in every string value
// at any depth: a kept surrogate and a kept incomplete sequence each with
// one, each kept continuation byte with one. Only the edges of a string are
// looked at, where reading keeps them; text without one is left as it is.
void settle_kept(std::string& text);
void settle_kept(Value& value);

// A pull reader over one document, for typed readers that walk records member
// by member. It keeps a view of `text`, which must outlive it. Every method
// that fails leaves the reader unusable; stop at the first failure.
class Reader {
 public:
  explicit Reader(std::string_view text, Unicode unicode = Unicode::strict)
      : text_(text), unicode_(unicode) {}
  Reader(std::string&&, Unicode = Unicode::strict) = delete;  // would dangle

  enum class Next : std::uint8_t { null, boolean, number, string, array, object, end, invalid };
  // Skips white space and tells what comes next without consuming it.
  [[nodiscard]] Next peek();

  // Reads the next value whole; it counts toward the depth limit from the
  // current depth.
  [[nodiscard]] std::expected<Value, ReadError> read_value();
  // Skips the next value, validating it fully, at any depth.
  [[nodiscard]] std::expected<void, ReadError> skip_value();
  // Skips the next value, accepting exactly what `read_value` would: the depth
  // limit counts from the current depth and a number too large for a double
  // fails. For walkers that must refuse the same documents as `parse`.
  [[nodiscard]] std::expected<void, ReadError> skip_value_as_read();
  // Reads a JSON null if one comes next; true when it did.
  [[nodiscard]] bool take_null();

  // Objects: `begin_object` consumes "{" (counting depth); each `next_key`
  // yields the next member name, positioned at its value, or nothing after
  // consuming the closing "}".
  [[nodiscard]] std::expected<void, ReadError> begin_object();
  [[nodiscard]] std::expected<std::optional<std::string>, ReadError> next_key();
  // Arrays: `begin_array` consumes "["; `next_element` is true when an element
  // follows (positioned at it) and false after consuming the closing "]".
  [[nodiscard]] std::expected<void, ReadError> begin_array();
  [[nodiscard]] std::expected<bool, ReadError> next_element();
  // Closes an array read by position once every member was taken: a further
  // element fails with "trailing characters", or "trailing comma" when only a
  // comma comes before the closing bracket.
  [[nodiscard]] std::expected<void, ReadError> end_array_exact();

  // Ends the document: only white space may follow ("trailing characters").
  [[nodiscard]] std::expected<void, ReadError> finish();

  // For a record that accepts only an object or an array, when something else
  // comes next: reads that value and fails with "invalid type: <value>,
  // expected <expectation>" after it ("EOF while parsing a value" at the end
  // of the text, or the value's own syntax error).
  [[nodiscard]] std::unexpected<ReadError> wrong_kind(std::string_view expectation);

  // An error with the given message at the current position.
  [[nodiscard]] ReadError fail(std::string message) const;
  // The same, for a value that failed a member conversion.
  [[nodiscard]] std::unexpected<ReadError> unexpected(std::string message) const {
    return std::unexpected(fail(std::move(message)));
  }

  [[nodiscard]] std::size_t depth() const { return depth_; }
  [[nodiscard]] std::size_t offset() const { return pos_; }

 private:
  friend struct ReaderAccess;
  std::string_view text_;
  Unicode unicode_ = Unicode::strict;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  // For each open container read through begin_*: whether it has had an element.
  std::vector<bool> started_;
};

// Walks the members of one object for a record with declared member names:
// unknown members are skipped (validated, any depth, repeats allowed) and a
// declared member seen twice fails with "duplicate field".
class ObjectCursor {
 public:
  // `reader` must be positioned at the object's "{" (already checked to be an
  // object); `fields` lists the declared names, at most 64.
  ObjectCursor(Reader& reader, std::span<const std::string_view> fields)
      : reader_(reader), fields_(fields) {}

  // The index of the next declared member, positioned at its value; nothing
  // after the closing "}".
  [[nodiscard]] std::expected<std::optional<std::size_t>, ReadError> next();
  // After the object: the first required member (bit i of `required` for
  // field i) not seen, in declaration order, fails with "missing field".
  [[nodiscard]] std::expected<void, ReadError> check_required(std::uint64_t required) const;
  [[nodiscard]] bool seen(std::size_t index) const { return (seen_ >> index) & 1U; }

 private:
  Reader& reader_;
  std::span<const std::string_view> fields_;
  std::uint64_t seen_ = 0;
  bool started_ = false;
};

// ---------------------------------------------------------------------------
// Member walkers, for stream decoders that read a few members of each
// document and build nothing else.

// Walks one document member by member (read with
// Unicode::keep_edges, for the stream's frame to settle), building
// only what the caller reads: `on_member(name, reader)` gets each top-level
// member of an object, positioned at its value, and must consume that value
// (read_value, skip_value_as_read, or walk into it), returning false when
// that fails. A document that is not an object has no members. True when the
// whole text reads as one document exactly as `parse` would accept it in that
// mode; after false, drop whatever the callback gathered. A repeated member
// reaches the callback each time, so a callback that keeps the last one
// agrees with the parsed value, where the last repeat wins.
template <typename OnMember>
[[nodiscard]] bool walk_members(std::string_view text, OnMember&& on_member) {
  Reader reader(text, Unicode::keep_edges);
  if (reader.peek() != Reader::Next::object) {
    return reader.skip_value_as_read().has_value() && reader.finish().has_value();
  }
  if (!reader.begin_object()) return false;
  while (true) {
    auto key = reader.next_key();
    if (!key) return false;
    if (!*key) break;
    if (!on_member(std::string_view(**key), reader)) return false;
  }
  return reader.finish().has_value();
}

// For walkers: reads the value into `slot` (replacing what it held), or
// skips it as reading would; false when the text fails there.
[[nodiscard]] bool read_into(Reader& reader, std::optional<Value>& slot);
[[nodiscard]] bool skip(Reader& reader);

// For walkers: the string held in a slot, or nullptr; lives as long as the slot.
[[nodiscard]] const std::string* string_in(const std::optional<Value>& slot);

// For walkers: the members of the object the reader is at, as walk_members
// gives those of a document; a value of any other kind is skipped and has no
// members. False when the text fails inside it.
template <typename OnMember>
[[nodiscard]] bool walk_object(Reader& reader, OnMember&& on_member) {
  if (reader.peek() != Reader::Next::object) return skip(reader);
  if (!reader.begin_object()) return false;
  while (true) {
    auto key = reader.next_key();
    if (!key) return false;
    if (!*key) return true;
    if (!on_member(std::string_view(**key), reader)) return false;
  }
}

// ---------------------------------------------------------------------------
// Writing. Writers append to a caller-owned buffer.

// Compact text; object members in the value's (key) order.
void write(const Value& value, std::string& out);
[[nodiscard]] std::string to_string(const Value& value);
// Two-space indentation, ": " after keys, one final line feed.
void write_pretty(const Value& value, std::string& out);

// A JSON string: raw UTF-8 with only the quotation mark, the backslash and
// control characters escaped (\b \f \n \r \t, others as \u00xx).
void write_string(std::string_view text, std::string& out);
void write_u64(std::uint64_t v, std::string& out);
void write_i64(std::int64_t v, std::string& out);
// Shortest form that reads back to the same double, ".0" on whole values, no
// "+" in exponents; null for a non-finite number.
void write_double(double v, std::string& out);

// Writes a record's members in the order the code gives them.
class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) { out_ += '{'; }
  // Writes the key and its colon; the caller then writes the value.
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    write_string(name, out_);
    out_ += ':';
    return out_;
  }
  void string(std::string_view name, std::string_view v) { write_string(v, key(name)); }
  void u64(std::string_view name, std::uint64_t v) { write_u64(v, key(name)); }
  void i64(std::string_view name, std::int64_t v) { write_i64(v, key(name)); }
  void f64(std::string_view name, double v) { write_double(v, key(name)); }
  void boolean(std::string_view name, bool v) { key(name) += v ? "true" : "false"; }
  void null(std::string_view name) { key(name) += "null"; }
  void value(std::string_view name, const Value& v) { write(v, key(name)); }
  // Optional members are written only when present, never as null.
  void optional_string(std::string_view name, const std::optional<std::string>& v) {
    if (v) string(name, *v);
  }
  void optional_u64(std::string_view name, const std::optional<std::uint64_t>& v) {
    if (v) u64(name, *v);
  }
  void finish() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace velmar_platform::json
