quorvel_add_test(live_tests
  ${CMAKE_CURRENT_LIST_DIR}/soniox_start_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soniox_messages_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soniox_session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live_slot_test.cpp)
