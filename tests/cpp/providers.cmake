velmar_test_executable(providers_tests providers
  providers/catalog_test.cpp
  providers/provider_test.cpp
  providers/linesplit_test.cpp
  providers/sse_test.cpp
  providers/upstream_test.cpp
  providers/passthrough_test.cpp
  providers/attempt_test.cpp
  providers/raw_test.cpp
  providers/provider_choice_test.cpp
)
target_link_libraries(providers_tests PRIVATE velmar_providers velmar_test_http_server)
