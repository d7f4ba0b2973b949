quorvel_add_test(shell_tests
  ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_events_test.cpp)

# The settings commands and the preference records live in src/data but
# belong to the command surface's work, so they are built here.
quorvel_add_test(settings_commands_tests
  ${CMAKE_CURRENT_LIST_DIR}/../data/config_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../data/desktop_prefs_test.cpp)
