# The typed provider runtime: the call frames, the stream decoder frame and
# observation, the family codecs and the provider handle.
target_sources(velmar_providers PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/typed_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/typed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/openai_typed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/family.cpp
  ${CMAKE_CURRENT_LIST_DIR}/provider_choice.cpp
)
# GCC 12 mistakes the allocation and release of Asio's coroutine frames for a
# mismatched pair once a coroutine of the same file is inlined into its caller.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/typed_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/typed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/openai_typed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
