# The Anthropic Messages and OpenAI Responses codecs.
target_sources(velmar_providers PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/anthropic_typed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/openai_responses_typed.cpp
)
