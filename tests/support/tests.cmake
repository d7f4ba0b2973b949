quorvel_add_test(support_tests
  ${CMAKE_CURRENT_LIST_DIR}/json_read_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/threads_test.cpp)
