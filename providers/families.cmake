# The family transports' send skeleton, the role rules of chat messages, and
# the resilience decorator over the transports. The family transports
# themselves sit beside their sniffers, in the files of transport.cmake.
target_sources(velmar_providers PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/openai_roles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resilience.cpp
)
# GCC 12 mistakes the allocation and release of Asio's coroutine frames for a
# mismatched pair once a coroutine of the same file is inlined into its caller.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resilience.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
