# The Gemini, Cohere and Ollama codecs, in the typed layer's tests.
target_sources(typed_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/providers/gemini_typed_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/providers/cohere_typed_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/providers/ollama_typed_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/providers/gemini_cohere_ollama_provider_test.cpp
)
