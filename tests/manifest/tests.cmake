quorvel_add_test(manifest_tests
  ${CMAKE_CURRENT_LIST_DIR}/assets_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capability_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest_test.cpp)

# The page's own tests with the project's Vitest, and the built page in
# WebKitGTK's MiniBrowser through WebKitWebDriver (under the suite's X server).
if(QUORVEL_BUILD_GUI)
  add_test(NAME web_page_tests COMMAND ${QUORVEL_NPM} test --silent WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/web)
  find_program(QUORVEL_NODE node REQUIRED)
  # On an X server of its own: windows of other tests taking the focus would
  # end the shortcut recorder's listening.
  find_program(QUORVEL_XVFB_RUN xvfb-run REQUIRED)
  add_test(NAME web_browser_tests
    COMMAND ${QUORVEL_XVFB_RUN} -a -n 110 -s "-screen 0 1920x1080x24"
            ${QUORVEL_NODE} --test --test-concurrency=1 --test-timeout=240000 ${PROJECT_SOURCE_DIR}/web/e2e/
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/web)
  set_tests_properties(web_browser_tests PROPERTIES TIMEOUT 900 ENVIRONMENT "QUORVEL_PAGE_DIST=${CMAKE_BINARY_DIR}/web/dist")
endif()
