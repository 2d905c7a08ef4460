# The family transports, the send skeleton they share, and the resilience
# decorator over them.
target_sources(velmar_providers PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/resilience.cpp
)
