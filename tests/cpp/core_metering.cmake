target_sources(core_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/core/usage_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/cache_read_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/event_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/budget_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/stats_test.cpp
)
target_sources(core_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/core/metering_test.cpp
)
