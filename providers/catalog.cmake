target_sources(velmar_providers PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/catalog.cpp
)
