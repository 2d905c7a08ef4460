# Completions through the resilience decorator and a family transport against
# a local server, beside the bare HTTP exchange; driven by run.d/25-transport.sh.
add_executable(transport_bench ${CMAKE_CURRENT_LIST_DIR}/transport_bench.cpp)
target_link_libraries(transport_bench PRIVATE velmar_providers)
