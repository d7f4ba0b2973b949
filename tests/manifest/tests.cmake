quorvel_add_test(manifest_tests ${CMAKE_CURRENT_LIST_DIR}/assets_test.cpp)
