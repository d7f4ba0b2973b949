quorvel_add_test(dictation_tests
  ${CMAKE_CURRENT_LIST_DIR}/keycode_map_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hotkey_text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ptt_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shortcuts_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capsule_test.cpp)
