# The Anthropic Messages and OpenAI Responses codecs, in the typed layer's tests.
target_sources(typed_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/providers/anthropic_encoder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/providers/anthropic_decoder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/providers/openai_responses_encoder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/providers/openai_responses_decoder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/providers/anthropic_stream_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/providers/openai_responses_stream_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/providers/anthropic_responses_provider_test.cpp
)
