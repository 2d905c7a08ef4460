#include "platform/json_fast.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_value_access.hpp"

namespace velmar_platform::json_fast {

namespace {

namespace dom = simdjson::dom;
using json::Value;
using json::detail::ValueAccess;

// Larger documents go to the reader: the parser's buffers grow to about
// fifteen times the largest document and stay with the thread, so the bound
// caps what each thread keeps (about 1 MiB).
constexpr std::size_t max_size = 64 * 1024;

// The parser counts a container holding a value one level deeper than an empty
// one; one level less than the reader's limit makes it refuse every document
// with too many open containers (and a few at the limit, which the reader then
// reads).
constexpr std::size_t parser_depth = json::max_depth - 1;

// A field of an object being built: its key (in the parser's buffer) and value.
struct Field {
  std::string_view key;
  dom::element value;
};

// What each thread keeps between documents: its parser and the scratch space
// where the fields of the objects being built are ordered.
struct ThreadState {
  dom::parser parser{max_size};
  std::vector<Field> fields;
};

// The calling thread's state, made on first use; nothing when it cannot be
// made or the thread is exiting (the reader then reads). The pointer itself
// has no destructor, so it stays readable after the release below has run,
// for code that reads JSON from a later exit handler.
thread_local ThreadState* state_of_thread = nullptr;
thread_local bool thread_exiting = false;

struct ReleaseAtThreadExit {
  ~ReleaseAtThreadExit() {
    delete state_of_thread;
    state_of_thread = nullptr;
    thread_exiting = true;
  }
};
thread_local ReleaseAtThreadExit release_at_thread_exit;

ThreadState* thread_state() {
  if (state_of_thread != nullptr) return state_of_thread;
  if (thread_exiting) return nullptr;
  auto state = std::make_unique<ThreadState>();
  if (state->parser.allocate(4096, parser_depth) != simdjson::SUCCESS) return nullptr;
  state->fields.reserve(64);
  (void)&release_at_thread_exit;  // registers the release for this thread
  state_of_thread = state.release();
  return state_of_thread;
}

// Whether `text` holds "-0" followed by neither digit, point nor exponent: the
// parser reads minus zero as the integer 0, the reader as the double -0.0. A
// match inside a string only costs the fast path.
bool has_minus_zero(std::string_view text) {
  const char* data = text.data();
  const char* end = data + text.size();
  for (const char* p = data; p < end;) {
    p = static_cast<const char*>(std::memchr(p, '-', static_cast<std::size_t>(end - p)));
    if (p == nullptr) return false;
    ++p;
    if (p < end && *p == '0') {
      const char next = p + 1 < end ? p[1] : ' ';
      if (!(next >= '0' && next <= '9') && next != '.' && next != 'e' && next != 'E') return true;
    }
  }
  return false;
}

// Byte order, deciding on the first eight bytes where keys mostly differ.
[[gnu::always_inline]] inline bool key_less(std::string_view a, std::string_view b) {
  if (a.size() >= 8 && b.size() >= 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  } else if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Builds our values from the parser's document. After a build, `ok()` is
// false when the reader must decide instead (the value is then incomplete).
class Builder {
 public:
  Builder(std::string_view text, std::vector<Field>& fields) : text_(text), fields_(fields) {}

  [[nodiscard]] bool ok() const { return ok_; }

  // Builds `element` into `out`, which must be null.
  void build(dom::element element, Value& out, std::size_t depth) {
    switch (element.type()) {
      case dom::element_type::ARRAY:
        build_array(dom::array(element.get_array().value_unsafe()), out, depth);
        return;
      case dom::element_type::OBJECT:
        build_object(dom::object(element.get_object().value_unsafe()), out, depth, nullptr);
        return;
      case dom::element_type::INT64: {
        const std::int64_t v = element.get_int64().value_unsafe();
        if (v < 0) {
          ValueAccess::emplace<std::int64_t>(out, v);
        } else {
          if (v == 0 && minus_zero()) ok_ = false;
          ValueAccess::emplace<std::uint64_t>(out, static_cast<std::uint64_t>(v));
        }
        return;
      }
      case dom::element_type::UINT64:
        ValueAccess::emplace<std::uint64_t>(out, element.get_uint64().value_unsafe());
        return;
      case dom::element_type::DOUBLE:
        ValueAccess::emplace<double>(out, element.get_double().value_unsafe());
        return;
      case dom::element_type::STRING:
        ValueAccess::emplace<std::string>(out, element.get_string().value_unsafe());
        return;
      case dom::element_type::BOOL:
        ValueAccess::emplace<bool>(out, element.get_bool().value_unsafe());
        return;
      case dom::element_type::NULL_VALUE:
        return;
    }
    ok_ = false;
  }

  // The whole document; with `keep`, of a top-level object only the members
  // it names.
  void build_root(dom::element root, const std::span<const std::string_view>* keep, Value& out) {
    if (keep == nullptr || root.type() != dom::element_type::OBJECT) return build(root, out, 0);
    build_object(dom::object(root.get_object().value_unsafe()), out, 0, keep);
  }

 private:
  bool open(std::size_t depth) {
    if (depth + 1 < json::max_depth) return true;
    ok_ = false;
    return false;
  }

  void build_array(dom::array array, Value& out, std::size_t depth) {
    if (!open(depth)) return;
    json::Array& items = ValueAccess::emplace<json::Array>(out);
    items.reserve(array.size());
    for (const dom::element element : array) {
      build(element, items.emplace_back(), depth + 1);
      if (!ok_) return;
    }
  }

  // With `keep`, only the members it names. The fields are put in key order
  // first, so that each member is built once, in its place.
  void build_object(dom::object object, Value& out, std::size_t depth,
                    const std::span<const std::string_view>* keep) {
    if (!open(depth)) return;
    const std::size_t base = fields_.size();
    bool sorted = true;
    for (const dom::key_value_pair field : object) {
      if (keep != nullptr && std::find(keep->begin(), keep->end(), field.key) == keep->end()) {
        continue;
      }
      if (sorted && fields_.size() > base && !key_less(fields_.back().key, field.key)) sorted = false;
      fields_.push_back(Field{field.key, field.value});
    }
    const std::size_t end = fields_.size();
    if (!sorted) order(base, end);
    json::Object& members = ValueAccess::emplace<json::Object>(out);
    members.reserve(end - base);
    for (std::size_t i = base; i < end && ok_; ++i) {
      // Of a repeated key the last value counts, as in the reader.
      if (!sorted && i + 1 < end && fields_[i + 1].key == fields_[i].key) continue;
      const Field field = fields_[i];
      json::Member& member = members.emplace_back(std::piecewise_construct,
                                                  std::forward_as_tuple(field.key),
                                                  std::forward_as_tuple());
      build(field.value, member.second, depth + 1);
    }
    fields_.resize(base);
  }

  // Stable, so that equal keys keep their document order.
  void order(std::size_t base, std::size_t end) {
    auto less = [](const Field& a, const Field& b) { return key_less(a.key, b.key); };
    json::detail::sort_members(fields_.begin() + static_cast<std::ptrdiff_t>(base),
                               fields_.begin() + static_cast<std::ptrdiff_t>(end), less, 16);
  }

  bool minus_zero() {
    if (minus_zero_ == Tri::unknown) minus_zero_ = has_minus_zero(text_) ? Tri::yes : Tri::no;
    return minus_zero_ == Tri::yes;
  }

  enum class Tri : std::uint8_t { unknown, no, yes };
  std::string_view text_;
  std::vector<Field>& fields_;
  Tri minus_zero_ = Tri::unknown;
  bool ok_ = true;
};

// The value read from `text` (with `keep`, as `build_root` takes it), or
// nothing when the parser refuses or cannot take it, or the reader must decide.
std::optional<Value> read(std::string_view text, const std::span<const std::string_view>* keep) {
  ThreadState* state = thread_state();
  if (state == nullptr || text.size() > max_size) return std::nullopt;
  auto root = state->parser.parse(text.data(), text.size());
  if (root.error() != simdjson::SUCCESS) return std::nullopt;
  state->fields.clear();
  Builder builder(text, state->fields);
  Value value;
  builder.build_root(root.value_unsafe(), keep, value);
  if (!builder.ok()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Value> parse(std::string_view text) { return read(text, nullptr); }

std::optional<Value> parse_members(std::string_view text, std::span<const std::string_view> keep) {
  return read(text, &keep);
}

}  // namespace velmar_platform::json_fast
