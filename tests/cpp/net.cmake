# The runtime and the HTTP client, with the scripted loopback server that
# transport tests reuse (link velmar_test_http_server).
find_package(OpenSSL REQUIRED)

add_library(velmar_test_http_server STATIC ${CMAKE_CURRENT_LIST_DIR}/support/http_server.cpp)
target_include_directories(velmar_test_http_server PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../..)
target_link_libraries(velmar_test_http_server PUBLIC Threads::Threads PRIVATE OpenSSL::SSL)

velmar_test_executable(net_tests net
  ${CMAKE_CURRENT_LIST_DIR}/platform/rt_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/http_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/handover_test.cpp
)
target_link_libraries(net_tests PRIVATE velmar_net velmar_test_http_server)

# Replaces operator new, so it runs apart from the other tests.
velmar_test_executable(http_alloc_tests net
  ${CMAKE_CURRENT_LIST_DIR}/platform/http_alloc_test.cpp
)
target_link_libraries(http_alloc_tests PRIVATE velmar_net velmar_test_http_server)
