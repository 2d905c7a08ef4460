# The provider transport core: call records, headers and failures, line
# splitting, the metered passthrough and attempt observation. It sends through
# the HTTP client, so the library links the runtime and HTTP layer.
target_sources(velmar_providers PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/provider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linesplit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upstream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/passthrough.cpp
  ${CMAKE_CURRENT_LIST_DIR}/openai.cpp
  ${CMAKE_CURRENT_LIST_DIR}/openai_responses.cpp
  ${CMAKE_CURRENT_LIST_DIR}/anthropic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gemini.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cohere.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local.cpp
  ${CMAKE_CURRENT_LIST_DIR}/attempt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/raw.cpp
)
target_link_libraries(velmar_providers PUBLIC velmar_net)
