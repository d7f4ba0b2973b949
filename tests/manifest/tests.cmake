quorvel_add_test(manifest_tests
  ${CMAKE_CURRENT_LIST_DIR}/assets_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capability_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest_test.cpp)

# The page's own tests (host bridge module), with the project's Vitest.
if(QUORVEL_BUILD_GUI)
  add_test(NAME web_page_tests COMMAND ${QUORVEL_NPM} test --silent WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/web)
endif()
