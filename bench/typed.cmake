# Typed stream and body decoding; driven by run.d/40-typed.sh against a plain
# Python loop over the same bytes.
add_executable(typed_bench ${CMAKE_CURRENT_LIST_DIR}/typed_bench.cpp)
target_link_libraries(typed_bench PRIVATE velmar_providers benchmark::benchmark)
target_include_directories(typed_bench PRIVATE ${PROJECT_SOURCE_DIR})
