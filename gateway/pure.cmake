# The binding's Python-free decisions, built whether or not the module is, so
# that their tests run in the sanitizer builds too.
add_library(velmar_gateway_pure STATIC
  ${CMAKE_CURRENT_LIST_DIR}/stream_wait.cpp
)
target_include_directories(velmar_gateway_pure PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velmar_gateway_pure PUBLIC velmar_providers velmar_net velmar_core velmar_platform)
