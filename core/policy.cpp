/*
 * Turns a policy `Selector` into one JSON object: the optional issuer becomes its text or null,
 * and each of the five string lists becomes an array of strings.
 */
#include "core/policy.hpp"

#include <utility>

namespace velmar_core::policy {

namespace json = velmar_platform::json;

namespace {

// Copies each string in list order; an empty vector gives an empty array, never null.
json::Value texts(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const std::string& item : items) out.emplace_back(item);
  return json::Value(std::move(out));
}

}  // namespace

json::Value serialize(const Selector& selector) {
  return json::Value(json::Object{
      {"issuer", selector.issuer ? json::Value(*selector.issuer) : json::Value()},
      {"subjects", texts(selector.subjects)},
      {"groups", texts(selector.groups)},
      {"roles", texts(selector.roles)},
      {"upstreams", texts(selector.upstreams)},
      {"models", texts(selector.models)},
  });
}

}  // namespace velmar_core::policy
