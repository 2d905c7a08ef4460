# The typed provider layer: call frames, stream decoding, codecs and handles.
# Streams and handles run on the async runtime, so the label holds "net" and
# `make test-tsan` runs them under ThreadSanitizer.
velmar_test_executable(typed_tests typed_net
  ${CMAKE_CURRENT_LIST_DIR}/providers/typed_stream_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/providers/stream_cut_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/providers/stream_text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/providers/openai_typed_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/providers/typed_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/providers/runtime_test.cpp
)
target_link_libraries(typed_tests PRIVATE velmar_providers velmar_test_http_server)
