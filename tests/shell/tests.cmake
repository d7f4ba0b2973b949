quorvel_add_test(shell_tests
  ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp)

# Fake HTTP peers (cpp-httplib) for the shared HTTP client and the report ingest.
if(NOT TARGET PkgConfig::CPP_HTTPLIB)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
quorvel_add_test(http_client_tests
  ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp)
target_link_libraries(http_client_tests PRIVATE PkgConfig::CPP_HTTPLIB)
quorvel_add_test(crash_reporting_tests
  ${CMAKE_CURRENT_LIST_DIR}/crash_reporting_test.cpp)
target_link_libraries(crash_reporting_tests PRIVATE PkgConfig::CPP_HTTPLIB)
