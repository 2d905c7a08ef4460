find_package(Boost 1.81 REQUIRED COMPONENTS json)

# Our reader against Boost.JSON on the same bodies, in one run.
add_executable(json_bench json_bench.cpp)
target_link_libraries(json_bench PRIVATE velmar_platform benchmark::benchmark Boost::json)
target_include_directories(json_bench PRIVATE ${PROJECT_SOURCE_DIR})
