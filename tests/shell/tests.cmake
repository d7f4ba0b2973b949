quorvel_add_test(shell_tests
  ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_events_test.cpp)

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

# The settings commands and the preference records live in src/data but
# belong to the command surface's work, so they are built here.
quorvel_add_test(settings_commands_tests
  ${CMAKE_CURRENT_LIST_DIR}/../data/config_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../data/desktop_prefs_test.cpp)
