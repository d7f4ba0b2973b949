if(NOT TARGET PkgConfig::CPP_HTTPLIB)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
quorvel_add_test(updater_tests
  ${CMAKE_CURRENT_LIST_DIR}/prefs_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/release_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialog_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/minisign_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install_test.cpp)
target_link_libraries(updater_tests PRIVATE PkgConfig::CPP_HTTPLIB)

# Stands in for the running program when a relaunch must replace a process.
add_executable(updater_relaunch_probe ${CMAKE_CURRENT_LIST_DIR}/relaunch_probe.cpp)
target_link_libraries(updater_relaunch_probe PRIVATE "$<LINK_GROUP:RESCAN,quorvel_core,test_support>")
target_compile_options(updater_relaunch_probe PRIVATE ${QUORVEL_WARNINGS})
# A module for an OpenSSL configuration to name, which marks every load.
add_library(updater_openssl_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/openssl_probe.c)
add_dependencies(updater_tests updater_relaunch_probe quorvel-update-helper updater_openssl_probe)
find_program(QUORVEL_MINISIGN_TOOL minisign)
target_compile_definitions(updater_tests PRIVATE
  QUORVEL_RELAUNCH_PROBE="$<TARGET_FILE:updater_relaunch_probe>"
  QUORVEL_UPDATE_HELPER="$<TARGET_FILE:quorvel-update-helper>"
  QUORVEL_OPENSSL_PROBE="$<TARGET_FILE:updater_openssl_probe>"
  QUORVEL_MINISIGN_TOOL="${QUORVEL_MINISIGN_TOOL}"
  QUORVEL_TEST_KEY_DIR="${QUORVEL_UPDATE_TEST_KEY_DIR}")

if(QUORVEL_BUILD_GUI)
  # The dialog in each phase on a real X server, through the real host and page.
  add_executable(updater_dialog_screens ${CMAKE_CURRENT_LIST_DIR}/dialog_screens.cpp)
  target_link_libraries(updater_dialog_screens PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,quorvel_host_adapter,quorvel_page_assets>")
  target_compile_options(updater_dialog_screens PRIVATE ${QUORVEL_WARNINGS})
  target_include_directories(updater_dialog_screens PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  # Its own X server: captures of a display that other tests draw on at the
  # same time would catch their windows too.
  find_program(QUORVEL_XVFB_RUN xvfb-run)
  if(QUORVEL_XVFB_RUN)
    add_test(NAME updater_dialog_screens
             COMMAND ${QUORVEL_XVFB_RUN} -a -n 120 -s "-screen 0 1920x1080x24" $<TARGET_FILE:updater_dialog_screens>)
  else()
    add_test(NAME updater_dialog_screens COMMAND updater_dialog_screens)
  endif()
  set_tests_properties(updater_dialog_screens PROPERTIES TIMEOUT 300)
endif()

if(QUORVEL_BUILD_GUI)
  # `cmake --build B --target quorvel` then `cmake --install B` must find
  # every file it installs built.
  add_test(NAME updater_launcher_brings_its_install
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DNINJA=${CMAKE_MAKE_PROGRAM} -DTARGET=quorvel
                   -P ${CMAKE_CURRENT_LIST_DIR}/launcher_brings_its_install.cmake)
endif()

if(QUORVEL_BUILD_GUI)
  find_program(QUORVEL_XMLLINT xmllint)
  add_test(NAME updater_polkit_action
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/polkit-prefix
                   -DXMLLINT=${QUORVEL_XMLLINT} -P ${CMAKE_CURRENT_LIST_DIR}/polkit_action_installs.cmake)
endif()

if(QUORVEL_BUILD_GUI)
  # An installed copy updating itself: `cmake --install` of this build into
  # a shared prefix, the installed program started, an update installed at
  # its first check. It serves the tests' build's update port itself, so it
  # runs in a network namespace and on a desktop of its own; it needs the
  # signing key that QUORVEL_UPDATE_TEST_ORIGIN makes.
  add_executable(updater_installed_copy ${CMAKE_CURRENT_LIST_DIR}/installed_test.cpp)
  target_link_libraries(updater_installed_copy PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,test_support>" GTest::gtest_main PkgConfig::CPP_HTTPLIB)
  target_compile_options(updater_installed_copy PRIVATE ${QUORVEL_WARNINGS})
  target_include_directories(updater_installed_copy PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(updater_installed_copy PRIVATE
    QUORVEL_BUILD_DIR="${PROJECT_BINARY_DIR}"
    QUORVEL_TEST_KEY_DIR="${QUORVEL_UPDATE_TEST_KEY_DIR}"
    QUORVEL_MINISIGN_TOOL="${QUORVEL_MINISIGN_TOOL}")
  add_dependencies(updater_installed_copy quorvel quorvel-app quorvel-update-helper quorvel_tray_host)
  find_program(QUORVEL_XVFB_RUN xvfb-run)
  add_test(NAME updater_installed_copy
           COMMAND sh ${PROJECT_SOURCE_DIR}/tests/e2e/in_private_network.sh
                   ${QUORVEL_XVFB_RUN} -a -n 130 -s "-screen 0 1280x800x24" ${QUORVEL_X11_SESSION_BUS} --
                   $<TARGET_FILE:updater_installed_copy>)
  set_tests_properties(updater_installed_copy PROPERTIES TIMEOUT 300)
endif()
