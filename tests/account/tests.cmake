quorvel_add_test(account_api_tests
  ${CMAKE_CURRENT_LIST_DIR}/api_records_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_policy_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_requests_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_prefs_test.cpp)
if(NOT TARGET PkgConfig::CPP_HTTPLIB)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_link_libraries(account_api_tests PRIVATE PkgConfig::CPP_HTTPLIB)
