# The per-call metering path: usage parse, cache-read judgement, event build and write.
add_executable(metering_bench ${CMAKE_CURRENT_LIST_DIR}/metering_bench.cpp)
target_link_libraries(metering_bench PRIVATE velmar_core benchmark::benchmark)
target_include_directories(metering_bench PRIVATE ${PROJECT_SOURCE_DIR})
# The bench replaces operator new/delete with malloc/free to count allocations;
# GCC mistakes the pair for a mismatch once both are inlined.
target_compile_options(metering_bench PRIVATE -Wno-mismatched-new-delete)
