target_sources(core_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/core/chat_message_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/chat_request_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/chat_response_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/chat_descriptor_test.cpp
)
