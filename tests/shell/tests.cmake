quorvel_add_test(shell_tests
  ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp)
