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
