# The Gemini, Cohere and Ollama codecs.
target_sources(velmar_providers PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gemini_typed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cohere_typed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ollama_typed.cpp
)
