# The HTTP client against a local server; driven by run.d/20-http.sh.
add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
target_link_libraries(http_bench PRIVATE velmar_net)
