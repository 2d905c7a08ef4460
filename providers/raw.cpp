/*
 * Builds a forwarder holding the endpoint, the key and an HTTP client with a 10 s connect timeout,
 * plus the family's request-id header when its wire row names one.
 */
#include "providers/raw.hpp"

#include <utility>

namespace velmar_providers::raw {

namespace http = velmar_platform::http;

namespace {

constexpr std::chrono::seconds connect_timeout{10};

}  // namespace

RawForwarder RawForwarder::new_(RawKind kind, std::string base_url, std::string api_key) {
  http::ClientOptions options;
  options.connect_timeout = connect_timeout;
  RawForwarder forwarder{.base_url = std::move(base_url),
                         .api_key = std::move(api_key),
                         .client = http::Client(std::move(options)),
                         .kind = kind};
  // Left unset when the family's wire row names no request-id header.
  if (auto header = family::of(kind).wire.request_id_header)
    forwarder.request_id_header = std::string(*header);
  return forwarder;
}

}  // namespace velmar_providers::raw
