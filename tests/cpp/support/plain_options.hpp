// HTTP client settings for tests.
#pragma once

#include "platform/http.hpp"

namespace velmar_test {

// Tests never take proxies or certificates from the machine's environment.
inline velmar_platform::http::ClientOptions plain_options() {
  velmar_platform::http::ClientOptions options;
  options.environment = velmar_platform::http::Environment{};
  return options;
}

}  // namespace velmar_test
