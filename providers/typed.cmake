# The typed provider runtime: the call frames, the stream decoder frame and
# observation, the family codecs and the provider handle.
target_sources(velmar_providers PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/typed_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/typed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/openai_typed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
)
