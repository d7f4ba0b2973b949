quorvel_add_test(data_tests
  ${CMAKE_CURRENT_LIST_DIR}/config_json_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/user_data_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/private_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_test.cpp)
