# Provider tests that run the async runtime and the HTTP client: the family
# transports against the scripted loopback server and the resilience decorator.
# The label holds "net", so `make test-tsan` runs them under ThreadSanitizer.
velmar_test_executable(providers_net_tests providers_net
  ${CMAKE_CURRENT_LIST_DIR}/providers/transport_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/providers/resilience_test.cpp
)
target_link_libraries(providers_net_tests PRIVATE velmar_providers velmar_test_http_server)
