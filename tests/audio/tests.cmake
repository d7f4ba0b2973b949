quorvel_add_test(audio_tests
  ${CMAKE_CURRENT_LIST_DIR}/conversion_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devices_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sounds_test.cpp)

# The real adapter against a private sound server fed with synthesised speech.
quorvel_add_test(audio_pulse_tests
  ${CMAKE_CURRENT_LIST_DIR}/pulse_test.cpp
  $<TARGET_OBJECTS:quorvel_audio_pulse>)
target_link_libraries(audio_pulse_tests PRIVATE PkgConfig::PULSE)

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
