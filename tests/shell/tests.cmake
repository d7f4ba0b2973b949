quorvel_add_test(shell_tests
  ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_events_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/leftovers_test.cpp)

# Fake HTTP peers (cpp-httplib) for the report ingest.
if(NOT TARGET PkgConfig::CPP_HTTPLIB)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
quorvel_add_test(crash_reporting_tests
  ${CMAKE_CURRENT_LIST_DIR}/crash_reporting_test.cpp)
target_link_libraries(crash_reporting_tests PRIVATE PkgConfig::CPP_HTTPLIB)
# Loaded by the crash tests once reporting runs.
add_library(crash_probe_module MODULE ${CMAKE_CURRENT_LIST_DIR}/crash_probe_module.cpp)
target_compile_options(crash_probe_module PRIVATE ${QUORVEL_WARNINGS})
target_compile_definitions(crash_reporting_tests PRIVATE
  QUORVEL_CRASH_PROBE_MODULE="$<TARGET_FILE:crash_probe_module>")
add_dependencies(crash_reporting_tests crash_probe_module)

if(QUORVEL_BUILD_GUI)
  # Crashes of a process that runs the desktop host and its web engine.
  add_executable(crash_capture_tests ${CMAKE_CURRENT_LIST_DIR}/crash_capture_test.cpp)
  target_link_libraries(crash_capture_tests PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,quorvel_host_adapter,quorvel_page_assets,test_support>"
    PkgConfig::CPP_HTTPLIB PkgConfig::PULSE GTest::gtest_main)
  target_compile_options(crash_capture_tests PRIVATE ${QUORVEL_WARNINGS})
  gtest_discover_tests(crash_capture_tests DISCOVERY_TIMEOUT 60 PROPERTIES ${QUORVEL_TEST_PROPERTIES})
endif()

# The settings commands, with the preference records they send (those live
# in src/account).
quorvel_add_test(settings_commands_tests
  ${CMAKE_CURRENT_LIST_DIR}/config_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../account/desktop_prefs_test.cpp)
