if(QUORVEL_BUILD_GUI)
  # Dictation from end to end with the real executable on a desktop of its
  # own. It runs in a private network namespace, where the closed loopback
  # ports the tests' build points the program at are free for the fakes.
  add_executable(e2e_tests
    ${CMAKE_CURRENT_LIST_DIR}/dictation_e2e_test.cpp
    $<TARGET_OBJECTS:quorvel_audio_pulse>)
  if(NOT TARGET PkgConfig::CPP_HTTPLIB)
    pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  endif()
  pkg_check_modules(E2E_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  target_link_libraries(e2e_tests PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,test_support>" GTest::gtest_main PkgConfig::PULSE PkgConfig::CPP_HTTPLIB
    PkgConfig::E2E_GIO)
  target_compile_options(e2e_tests PRIVATE ${QUORVEL_WARNINGS})
  target_compile_definitions(e2e_tests PRIVATE
    QUORVEL_EXECUTABLE="$<TARGET_FILE:quorvel>"
    QUORVEL_FIELD_WINDOW="$<TARGET_FILE:quorvel_field_window>")
  add_dependencies(e2e_tests quorvel quorvel-app quorvel_field_window quorvel_tray_host)
  find_program(XVFB_RUN xvfb-run REQUIRED)
  add_test(NAME e2e_tests
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/in_private_network.sh
                   ${XVFB_RUN} -a -n 170 -s "-screen 0 1280x800x24" ${QUORVEL_X11_SESSION_BUS} -- $<TARGET_FILE:e2e_tests>)
  set_tests_properties(e2e_tests PROPERTIES TIMEOUT 360 ENVIRONMENT "TZ=Europe/Berlin")
endif()

if(QUORVEL_BUILD_GUI)
  # The settings window of the real executable, driven by xdotool and read
  # through AT-SPI, on a desktop and in a network namespace of its own.
  add_executable(settings_window_tests ${CMAKE_CURRENT_LIST_DIR}/settings_window_test.cpp
    $<TARGET_OBJECTS:quorvel_audio_pulse>)
  if(NOT TARGET PkgConfig::CPP_HTTPLIB)
    pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  endif()
  pkg_check_modules(ATSPI_CLIENT REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0 glib-2.0)
  target_link_libraries(settings_window_tests PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,test_support>" GTest::gtest_main PkgConfig::PULSE PkgConfig::CPP_HTTPLIB
    PkgConfig::ATSPI_CLIENT)
  target_compile_options(settings_window_tests PRIVATE ${QUORVEL_WARNINGS})
  target_compile_definitions(settings_window_tests PRIVATE QUORVEL_EXECUTABLE="$<TARGET_FILE:quorvel>")
  add_dependencies(settings_window_tests quorvel quorvel-app quorvel_tray_host)
  add_test(NAME settings_window_tests
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/in_private_network.sh
                   ${XVFB_RUN} -a -n 180 -s "-screen 0 1280x800x24" ${QUORVEL_X11_SESSION_BUS} --
                   $<TARGET_FILE:settings_window_tests> --gtest_filter=-SettingsWindowWithoutTray.*)
  set_tests_properties(settings_window_tests PROPERTIES TIMEOUT 600 ENVIRONMENT "TZ=Europe/Berlin")
  # The same window on a desktop whose bus has no tray host.
  add_test(NAME settings_window_no_tray_tests
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/in_private_network.sh
                   ${XVFB_RUN} -a -n 185 -s "-screen 0 1280x800x24" ${QUORVEL_X11_SESSION_BUS_NO_TRAY} --
                   $<TARGET_FILE:settings_window_tests> --gtest_filter=SettingsWindowWithoutTray.*)
  set_tests_properties(settings_window_no_tray_tests PROPERTIES TIMEOUT 300 ENVIRONMENT "TZ=Europe/Berlin")
endif()

if(QUORVEL_BUILD_GUI)
  # What the user made survives a settings file the program cannot read, a
  # save during the preference pull, a full disk and a killed run: the real
  # executable as the ordinary user nobody, with a small disk to fill, on a
  # desktop and in a network namespace of its own.
  add_executable(kept_data_tests ${CMAKE_CURRENT_LIST_DIR}/kept_data_test.cpp
    $<TARGET_OBJECTS:quorvel_audio_pulse>)
  target_link_libraries(kept_data_tests PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,test_support>" GTest::gtest_main PkgConfig::PULSE PkgConfig::CPP_HTTPLIB
    PkgConfig::ATSPI_CLIENT)
  target_compile_options(kept_data_tests PRIVATE ${QUORVEL_WARNINGS})
  target_compile_definitions(kept_data_tests PRIVATE QUORVEL_EXECUTABLE="$<TARGET_FILE:quorvel>")
  add_dependencies(kept_data_tests quorvel quorvel-app)
  add_test(NAME kept_data_tests
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/in_private_network.sh
                   sh ${CMAKE_CURRENT_LIST_DIR}/as_ordinary_user.sh
                   ${XVFB_RUN} -a -n 190 -s "-screen 0 1280x800x24" ${QUORVEL_X11_SESSION_BUS} -- $<TARGET_FILE:kept_data_tests>)
  set_tests_properties(kept_data_tests PROPERTIES TIMEOUT 900 ENVIRONMENT "TZ=Europe/Berlin")
endif()

# The e2e test's fake backend and auth service on one fixed loopback port, for
# trying the application by hand (scripts/loopback-peers starts it).
add_executable(quorvel_loopback_peers ${CMAKE_CURRENT_LIST_DIR}/loopback_peers.cpp)
if(NOT TARGET PkgConfig::CPP_HTTPLIB)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_link_libraries(quorvel_loopback_peers PRIVATE "$<LINK_GROUP:RESCAN,quorvel_core,test_support>"
                      PkgConfig::CPP_HTTPLIB)
target_compile_options(quorvel_loopback_peers PRIVATE ${QUORVEL_WARNINGS})

if(QUORVEL_BUILD_GUI)
  # A keyboard for headless wlroots compositors, speaking their virtual
  # keyboard protocol (tests/support/headless_sway.hpp starts it).
  pkg_check_modules(WAYLAND_TEST_CLIENT REQUIRED IMPORTED_TARGET wayland-client xkbcommon)
  find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
  set(vk_xml ${PROJECT_SOURCE_DIR}/src/platform/linux/protocols/virtual-keyboard-unstable-v1.xml)
  set(vk_out ${CMAKE_CURRENT_BINARY_DIR}/wayland)
  add_custom_command(
    OUTPUT ${vk_out}/virtual-keyboard-unstable-v1-client-protocol.h ${vk_out}/virtual-keyboard-unstable-v1-protocol.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${vk_out}
    COMMAND ${WAYLAND_SCANNER} client-header ${vk_xml} ${vk_out}/virtual-keyboard-unstable-v1-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} private-code ${vk_xml} ${vk_out}/virtual-keyboard-unstable-v1-protocol.c
    DEPENDS ${vk_xml})
  add_executable(quorvel_virtual_keyboard ${PROJECT_SOURCE_DIR}/tests/support/virtual_keyboard.cpp
                                          ${vk_out}/virtual-keyboard-unstable-v1-protocol.c)
  target_include_directories(quorvel_virtual_keyboard PRIVATE ${vk_out})
  target_link_libraries(quorvel_virtual_keyboard PRIVATE PkgConfig::WAYLAND_TEST_CLIENT)
  target_compile_options(quorvel_virtual_keyboard PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${QUORVEL_WARNINGS}>)

  # The real executable under headless sway with a native window focused:
  # the desktop's bindings run its commands. A session of its own (network,
  # mounts, D-Bus), as sway needs it.
  add_executable(wayland_e2e_tests
    ${CMAKE_CURRENT_LIST_DIR}/wayland_e2e_test.cpp
    $<TARGET_OBJECTS:quorvel_audio_pulse>)
  target_link_libraries(wayland_e2e_tests PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,test_support>" GTest::gtest_main PkgConfig::PULSE PkgConfig::CPP_HTTPLIB)
  target_compile_options(wayland_e2e_tests PRIVATE ${QUORVEL_WARNINGS})
  target_compile_definitions(wayland_e2e_tests PRIVATE
    QUORVEL_EXECUTABLE="$<TARGET_FILE:quorvel>"
    QUORVEL_FIELD_WINDOW="$<TARGET_FILE:quorvel_field_window>"
    QUORVEL_VIRTUAL_KEYBOARD="$<TARGET_FILE:quorvel_virtual_keyboard>")
  add_dependencies(wayland_e2e_tests quorvel quorvel-app quorvel_field_window quorvel_virtual_keyboard quorvel_tray_host)
  add_test(NAME wayland_e2e_tests
           COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/in_private_session.sh $<TARGET_FILE:wayland_e2e_tests>)
  # The compositor's desktop is timed by what the whole machine does: its
  # bindings, focus changes and Firefox were seen missing their waits beside
  # the rest of the suite, never alone.
  set_tests_properties(wayland_e2e_tests PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE ENVIRONMENT "TZ=Europe/Berlin;${QUORVEL_PRIVATE_SESSION_BUS}")
endif()

if(QUORVEL_BUILD_GUI)
  # The real executable under headless KWin with a native window focused:
  # the text goes in through the remote-desktop portal's keyboard. A session
  # of its own (network, mounts, D-Bus), as KWin and the portal need it.
  add_executable(kwin_e2e_tests
    ${CMAKE_CURRENT_LIST_DIR}/kwin_e2e_test.cpp
    $<TARGET_OBJECTS:quorvel_audio_pulse>)
  target_link_libraries(kwin_e2e_tests PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,test_support,quorvel_host_adapter,quorvel_page_assets>" GTest::gtest_main
    PkgConfig::PULSE PkgConfig::CPP_HTTPLIB)
  target_compile_options(kwin_e2e_tests PRIVATE ${QUORVEL_WARNINGS})
  target_compile_definitions(kwin_e2e_tests PRIVATE
    QUORVEL_EXECUTABLE="$<TARGET_FILE:quorvel>"
    QUORVEL_FIELD_WINDOW="$<TARGET_FILE:quorvel_field_window>")
  add_dependencies(kwin_e2e_tests quorvel quorvel-app quorvel_field_window quorvel_tray_host)
  add_test(NAME kwin_e2e_tests
           COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/in_private_session.sh $<TARGET_FILE:kwin_e2e_tests>)
  set_tests_properties(kwin_e2e_tests PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE ENVIRONMENT "TZ=Europe/Berlin;${QUORVEL_PRIVATE_SESSION_BUS}")
endif()

if(QUORVEL_BUILD_GUI)
  # The real executable under headless mutter: an XWayland terminal, a
  # native GTK window, Firefox and kwrite, into which the program takes
  # whatever road it finds (GNOME's portal keyboard, its dialog answered).
  # A session of its own (network, mounts, D-Bus), as mutter needs it.
  add_executable(mutter_e2e_tests
    ${CMAKE_CURRENT_LIST_DIR}/mutter_e2e_test.cpp
    $<TARGET_OBJECTS:quorvel_audio_pulse>)
  target_link_libraries(mutter_e2e_tests PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,test_support>" GTest::gtest_main PkgConfig::PULSE PkgConfig::CPP_HTTPLIB
    PkgConfig::E2E_GIO PkgConfig::ATSPI_CLIENT)
  target_compile_options(mutter_e2e_tests PRIVATE ${QUORVEL_WARNINGS})
  target_compile_definitions(mutter_e2e_tests PRIVATE
    QUORVEL_EXECUTABLE="$<TARGET_FILE:quorvel>"
    QUORVEL_FIELD_WINDOW="$<TARGET_FILE:quorvel_field_window>")
  add_dependencies(mutter_e2e_tests quorvel quorvel-app quorvel_field_window quorvel_tray_host)
  add_test(NAME mutter_e2e_tests
           COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/in_private_session.sh $<TARGET_FILE:mutter_e2e_tests>)
  set_tests_properties(mutter_e2e_tests PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE ENVIRONMENT "TZ=Europe/Berlin;${QUORVEL_PRIVATE_SESSION_BUS}")
endif()

if(QUORVEL_BUILD_GUI)
  # The program's own Wayland client (clipboard through data control, a
  # virtual keyboard) against headless sway with a native window focused. A
  # session of its own, as sway needs it.
  add_executable(wayland_client_tests ${CMAKE_CURRENT_LIST_DIR}/wayland_client_test.cpp)
  target_link_libraries(wayland_client_tests PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,test_support,quorvel_host_adapter>" GTest::gtest_main)
  target_compile_options(wayland_client_tests PRIVATE ${QUORVEL_WARNINGS})
  target_compile_definitions(wayland_client_tests PRIVATE
    QUORVEL_FIELD_WINDOW="$<TARGET_FILE:quorvel_field_window>"
    QUORVEL_VIRTUAL_KEYBOARD="$<TARGET_FILE:quorvel_virtual_keyboard>")
  add_dependencies(wayland_client_tests quorvel_field_window quorvel_virtual_keyboard)
  add_test(NAME wayland_client_tests
           COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/in_private_session.sh $<TARGET_FILE:wayland_client_tests>)
  set_tests_properties(wayland_client_tests PROPERTIES TIMEOUT 300 ENVIRONMENT "TZ=Europe/Berlin")
endif()

if(QUORVEL_BUILD_GUI)
  # The Debian package made from this build folder, installed on this
  # machine, run from /usr and removed again. It changes the machine's
  # package database, so it runs alone.
  add_test(NAME package_tests
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set_tests_properties(package_tests PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
endif()
