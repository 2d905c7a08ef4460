velmar_test_executable(core_tests core
  core/enum_names_test.cpp
)
target_link_libraries(core_tests PRIVATE velmar_core)
include(${CMAKE_CURRENT_SOURCE_DIR}/core_metering.cmake OPTIONAL)
include(${CMAKE_CURRENT_SOURCE_DIR}/core_chat.cmake OPTIONAL)
include(${CMAKE_CURRENT_SOURCE_DIR}/core_schema.cmake OPTIONAL)
