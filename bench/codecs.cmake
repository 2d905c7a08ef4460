# The Anthropic Messages and OpenAI Responses codecs against plain Python
# loops over the same bytes; driven by run.d/45-codecs.sh.
add_executable(codec_streams_bench ${CMAKE_CURRENT_LIST_DIR}/codec_streams_bench.cpp)
target_link_libraries(codec_streams_bench PRIVATE velmar_providers benchmark::benchmark)
target_include_directories(codec_streams_bench PRIVATE ${PROJECT_SOURCE_DIR})
