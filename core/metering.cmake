target_sources(velmar_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/chat_usage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cache_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event.cpp
  ${CMAKE_CURRENT_LIST_DIR}/budget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stats.cpp
)
target_sources(velmar_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/metering.cpp
)
