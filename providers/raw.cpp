#include "providers/raw.hpp"

#include <utility>

namespace velmar_providers::raw {

namespace http = velmar_platform::http;

namespace {

constexpr std::chrono::seconds connect_timeout{10};
constexpr std::string_view anthropic_request_id_header = "anthropic-request-id";

}  // namespace

RawForwarder RawForwarder::new_(RawKind kind, std::string base_url, std::string api_key) {
  http::ClientOptions options;
  options.connect_timeout = connect_timeout;
  RawForwarder forwarder{.base_url = std::move(base_url),
                         .api_key = std::move(api_key),
                         .client = http::Client(std::move(options)),
                         .kind = kind};
  if (kind == RawKind::Anthropic)
    forwarder.request_id_header = std::string(anthropic_request_id_header);
  return forwarder;
}

}  // namespace velmar_providers::raw
