velmar_test_executable(providers_tests providers
  providers/catalog_test.cpp
)
target_link_libraries(providers_tests PRIVATE velmar_providers)
