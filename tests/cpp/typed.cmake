# The typed provider layer: call frames, stream decoding, codecs and handles.
velmar_test_executable(typed_tests providers
  ${CMAKE_CURRENT_LIST_DIR}/providers/typed_stream_test.cpp
)
target_link_libraries(typed_tests PRIVATE velmar_providers velmar_test_http_server)
