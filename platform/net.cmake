# The async runtime and the HTTP client: the only library that links Boost.Asio and curl.
find_package(Boost 1.81 REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)

add_library(velmar_net STATIC
  ${CMAKE_CURRENT_LIST_DIR}/asio_impl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handover.cpp
  ${CMAKE_CURRENT_LIST_DIR}/once.cpp
)
target_include_directories(velmar_net PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(velmar_net PUBLIC Boost::headers Threads::Threads PRIVATE CURL::libcurl)

# Asio counts references with a release decrement plus a fence, which
# ThreadSanitizer cannot see and reports as races; under TSan it uses its
# plainer atomic counts instead. PUBLIC: every user of Asio must agree.
if(VELMAR_SANITIZE MATCHES "thread")
  target_compile_definitions(velmar_net PUBLIC BOOST_ASIO_DISABLE_STD_ATOMIC)
endif()
