target_sources(velmar_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/chat_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chat_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chat_response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chat_descriptor.cpp
)
