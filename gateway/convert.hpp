// Conversions between Python objects and our values, with the argument
// conventions every entry point shares: a failed conversion keeps its own
// exception and gains the note "while processing '<param>'".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/python.hpp"

namespace velmar_gateway::convert {

// A str (or subclass) as UTF-8. The view lives as long as `object`. Fails with
// TypeError for any other type and UnicodeEncodeError for lone surrogates.
[[nodiscard]] bool to_utf8(PyObject* object, const char* param, std::string_view& out);
// As above, but None and an omitted argument (nullptr) give nothing.
[[nodiscard]] bool to_optional_utf8(PyObject* object, const char* param,
                                    std::optional<std::string_view>& out);
// An int, or any object with __index__; OverflowError when negative or above
// 2^64 - 1, TypeError for anything else.
[[nodiscard]] bool to_u64(PyObject* object, const char* param, std::uint64_t& out);
// The same with the bound 2^32 - 1.
[[nodiscard]] bool to_u32(PyObject* object, const char* param, std::uint32_t& out);
// Whatever the interpreter converts to a float.
[[nodiscard]] bool to_f64(PyObject* object, const char* param, double& out);
// The optional forms: None and an omitted argument (nullptr) give nothing.
[[nodiscard]] bool to_optional_f64(PyObject* object, const char* param, std::optional<double>& out);
[[nodiscard]] bool to_optional_u32(PyObject* object, const char* param,
                                   std::optional<std::uint32_t>& out);

// New Python objects; nullptr with an exception set on failure.
[[nodiscard]] PyRef str(std::string_view text);
[[nodiscard]] PyRef u64(std::uint64_t value);
[[nodiscard]] PyRef none();
[[nodiscard]] PyRef boolean(bool value);
[[nodiscard]] PyRef optional_u64(const std::optional<std::uint64_t>& value);
[[nodiscard]] PyRef optional_str(const std::optional<std::string>& value);
[[nodiscard]] PyRef optional_bool(const std::optional<bool>& value);

// Every dict key the module writes.
enum class Key : std::uint8_t {
  tokens_in,
  tokens_out,
  cache_creation_tokens,
  cache_read_tokens,
  cache_read_observation,
  reasoning_tokens,
  reasoning_included,
  duration_ms,
  time_to_first_token_ms,
  status,
  source,
  slug,
  aliases,
  base_url,
  schema_version,
  request_id,
  occurred_at,
  provider,
  model,
  backend,
  virtual_key_id,
  subject_id,
  group_id,
  route,
  session_id,
  usage_completeness,
  attempts,
  outcome,
  upstream_request_id,
  gpu_seconds,
  duration_source,
  time_to_first_token_source,
  count_,  // keep last
};

// The key as an interned str, created once per process and never freed, so
// building a result dict creates no strings. A borrowed reference; nullptr
// with an exception set only when the first creation fails.
[[nodiscard]] PyObject* key(Key k);

// dict[key] = value, taking `value` (which may be null after a failed
// creation); false with an exception set.
[[nodiscard]] bool set_item(PyObject* dict, Key k, PyRef value);

}  // namespace velmar_gateway::convert
