velmar_test_executable(gateway_tests gateway
  ${CMAKE_CURRENT_LIST_DIR}/gateway/stream_wait_test.cpp
)
target_link_libraries(gateway_tests PRIVATE velmar_gateway_pure)
