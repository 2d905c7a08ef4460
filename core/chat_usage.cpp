/*
 * Turns each usage enum into a JSON string value holding its wire name, taken from the header's
 * name() tables.
 */
#include "core/chat_usage.hpp"

namespace velmar_core::chat {

velmar_platform::json::Value serialize(UsageCompleteness v) {
  return velmar_platform::json::Value(name(v));
}
velmar_platform::json::Value serialize(UsageBasis v) {
  return velmar_platform::json::Value(name(v));
}
velmar_platform::json::Value serialize(LatencySource v) {
  return velmar_platform::json::Value(name(v));
}

}  // namespace velmar_core::chat
