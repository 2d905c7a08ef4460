# The metered passthrough against the line splitter alone; driven by run.d/15-passthrough.sh.
add_executable(passthrough_bench ${CMAKE_CURRENT_LIST_DIR}/passthrough_bench.cpp)
target_link_libraries(passthrough_bench PRIVATE velmar_providers)
