# Live recognition against a loopback provider over TLS.
quorvel_add_test(live_tests
  ${CMAKE_CURRENT_LIST_DIR}/soniox_start_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soniox_messages_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soniox_session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live_slot_test.cpp)

# Live recognition beside a real capture from a private sound server.
quorvel_add_test(live_capture_tests
  ${CMAKE_CURRENT_LIST_DIR}/live_capture_test.cpp
  $<TARGET_OBJECTS:quorvel_audio_pulse>)
target_link_libraries(live_capture_tests PRIVATE PkgConfig::PULSE)
