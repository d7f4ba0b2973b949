quorvel_add_test(support_tests
  ${CMAKE_CURRENT_LIST_DIR}/json_read_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/threads_test.cpp)

# The shared HTTP client against fake HTTP peers (cpp-httplib).
if(NOT TARGET PkgConfig::CPP_HTTPLIB)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
quorvel_add_test(http_client_tests
  ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp)
target_link_libraries(http_client_tests PRIVATE PkgConfig::CPP_HTTPLIB)
