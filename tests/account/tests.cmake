if(NOT TARGET PkgConfig::CPP_HTTPLIB)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

quorvel_add_test(account_api_tests
  ${CMAKE_CURRENT_LIST_DIR}/api_records_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_policy_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_requests_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_prefs_test.cpp)
target_link_libraries(account_api_tests PRIVATE PkgConfig::CPP_HTTPLIB)

# The session, the token store and the sign-in roads, against a fake auth
# service and backend on loopback.
quorvel_add_test(auth_tests
  ${CMAKE_CURRENT_LIST_DIR}/auth_store_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth_session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth_notice_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth_password_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth_loopback_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth_exchange_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_race_test.cpp)
target_link_libraries(auth_tests PRIVATE PkgConfig::CPP_HTTPLIB)
