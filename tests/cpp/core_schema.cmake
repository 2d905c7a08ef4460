target_sources(core_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/core/schema_test.cpp)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/core/schema_test.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS VELMAR_GOLDEN_SCHEMA_DIR="${PROJECT_SOURCE_DIR}/tests/golden/schemas")

# Prints the writers' outputs for the Python suite, which validates them against
# the published documents; also renews the golden documents.
add_executable(schema_samples ${CMAKE_CURRENT_LIST_DIR}/core/schema_samples.cpp)
target_link_libraries(schema_samples PRIVATE velmar_core)
# Building the core tests alone must leave the helper ready for the test below.
add_dependencies(core_tests schema_samples)

# The draft-07 checks run with the core tests too, where the interpreter has
# pytest and jsonschema (Debian's python3-pytest and python3-jsonschema).
find_package(Python 3.11 COMPONENTS Interpreter QUIET)
if(Python_Interpreter_FOUND)
  execute_process(COMMAND ${Python_EXECUTABLE} -c "import pytest, jsonschema"
    RESULT_VARIABLE velmar_schema_python_rc OUTPUT_QUIET ERROR_QUIET)
endif()
if(Python_Interpreter_FOUND AND velmar_schema_python_rc EQUAL 0)
  add_test(NAME schema_documents_validate
    COMMAND ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider
      ${PROJECT_SOURCE_DIR}/tests/python/test_schemas.py
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(schema_documents_validate PROPERTIES
    LABELS core
    ENVIRONMENT "VELMAR_BUILD_DIR=${CMAKE_BINARY_DIR}")
endif()
