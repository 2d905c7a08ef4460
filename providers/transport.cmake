# The provider transport core: call records, headers and failures, line
# splitting, the metered passthrough and attempt observation. It sends through
# the HTTP client, so the library links the runtime and HTTP layer.
target_sources(velmar_providers PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/provider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linesplit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sse.cpp
)
target_link_libraries(velmar_providers PUBLIC velmar_net)
