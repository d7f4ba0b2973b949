if(QUORVEL_BUILD_GUI)
  # The GTK scenario runs in one process: GTK's loop owns its main thread.
  add_executable(gtk_host_tests ${CMAKE_CURRENT_LIST_DIR}/gtk_host_test.cpp)
  pkg_check_modules(XTEST REQUIRED IMPORTED_TARGET xtst xext)
  target_link_libraries(gtk_host_tests PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,quorvel_host_adapter,quorvel_page_assets>" PkgConfig::XTEST GTest::gtest)
  target_compile_options(gtk_host_tests PRIVATE ${QUORVEL_WARNINGS})
  add_dependencies(gtk_host_tests quorvel_tray_host)
  add_test(NAME gtk_host_tests COMMAND gtk_host_tests)
  set_tests_properties(gtk_host_tests PROPERTIES TIMEOUT 120 ENVIRONMENT "TZ=Europe/Berlin")

  # The real executable: first line, set-up, its loop, and a second launch.
  quorvel_add_test(executable_tests ${CMAKE_CURRENT_LIST_DIR}/executable_test.cpp)
  target_compile_definitions(executable_tests PRIVATE QUORVEL_EXECUTABLE="$<TARGET_FILE:quorvel>")
  add_dependencies(executable_tests quorvel quorvel_tray_host)
  # Holds the toolkit's start of the program under test until the test lets it go.
  add_library(quorvel_hold_toolkit MODULE ${CMAKE_CURRENT_LIST_DIR}/hold_toolkit_module.cpp)
  target_compile_options(quorvel_hold_toolkit PRIVATE ${QUORVEL_WARNINGS})
  add_dependencies(executable_tests quorvel_hold_toolkit)
  target_compile_definitions(executable_tests PRIVATE
    QUORVEL_HOLD_TOOLKIT_MODULE="$<TARGET_FILE:quorvel_hold_toolkit>")
  pkg_check_modules(X11_CLIENT REQUIRED IMPORTED_TARGET x11)
  pkg_check_modules(EXECUTABLE_TEST_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  target_link_libraries(executable_tests PRIVATE PkgConfig::X11_CLIENT PkgConfig::EXECUTABLE_TEST_GIO)
endif()

if(QUORVEL_BUILD_GUI)
  # Every window of the page on a real X server, captured and checked by size and colour.
  add_executable(window_screens ${CMAKE_CURRENT_LIST_DIR}/window_screens.cpp)
  target_link_libraries(window_screens PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,quorvel_host_adapter,quorvel_page_assets>")
  target_compile_options(window_screens PRIVATE ${QUORVEL_WARNINGS})
  target_include_directories(window_screens PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  add_test(NAME window_screens COMMAND window_screens)
  # It captures the screen itself, so no other test's windows may be on the
  # shared X server meanwhile.
  set_tests_properties(window_screens PROPERTIES TIMEOUT 180 ENVIRONMENT "TZ=Europe/Berlin" RUN_SERIAL TRUE)
endif()

if(QUORVEL_BUILD_GUI)
  # The capsule, toast and chips on a desktop of their own: Xvfb with openbox,
  # full-screen windows and panels. GTK's loop owns the main thread, so the
  # program runs as one ctest case.
  add_executable(floating_windows_tests ${CMAKE_CURRENT_LIST_DIR}/floating_windows_test.cpp)
  target_link_libraries(floating_windows_tests PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,quorvel_host_adapter,quorvel_page_assets>" GTest::gtest)
  target_compile_options(floating_windows_tests PRIVATE ${QUORVEL_WARNINGS})
  # Some toasts come from the real program, started afresh beside the test.
  target_compile_definitions(floating_windows_tests PRIVATE QUORVEL_EXECUTABLE="$<TARGET_FILE:quorvel>")
  add_dependencies(floating_windows_tests quorvel)
  find_program(XVFB_RUN xvfb-run REQUIRED)
  add_test(NAME floating_windows_tests
           COMMAND ${XVFB_RUN} -a -n 150 -s "-screen 0 1280x800x24" ${QUORVEL_X11_SESSION_BUS} -- $<TARGET_FILE:floating_windows_tests>
                   --gtest_filter=-BusyToast.*:FloatingWindows.UnderACompositorEveryPhaseShowsTheDesktopAroundItsPill)
  set_tests_properties(floating_windows_tests PROPERTIES TIMEOUT 180 ENVIRONMENT "TZ=Europe/Berlin")
  # A whole dictation under two compositors, each started before and after
  # the capsule: a case of its own, on a desktop of its own.
  add_test(NAME floating_compositor_phases_tests
           COMMAND ${XVFB_RUN} -a -n 180 -s "-screen 0 1280x800x24" ${QUORVEL_X11_SESSION_BUS} -- $<TARGET_FILE:floating_windows_tests>
                   --gtest_filter=FloatingWindows.UnderACompositorEveryPhaseShowsTheDesktopAroundItsPill)
  set_tests_properties(floating_compositor_phases_tests PROPERTIES TIMEOUT 300 ENVIRONMENT "TZ=Europe/Berlin")
  # Toasts on a machine with a busy loop on every core: slow, so a case of
  # their own, on a desktop of their own.
  add_test(NAME floating_toast_busy_tests
           COMMAND ${XVFB_RUN} -a -n 170 -s "-screen 0 1280x800x24" ${QUORVEL_X11_SESSION_BUS} -- $<TARGET_FILE:floating_windows_tests>
                   --gtest_filter=BusyToast.*)
  set_tests_properties(floating_toast_busy_tests PROPERTIES TIMEOUT 900 ENVIRONMENT "TZ=Europe/Berlin")
  # Text at twice its size wraps to more lines than the toast's 80 pixels,
  # the first toast included.
  add_test(NAME floating_windows_large_text_tests
           COMMAND ${XVFB_RUN} -a -n 160 -s "-screen 0 1280x800x24" ${QUORVEL_X11_SESSION_BUS} -- $<TARGET_FILE:floating_windows_tests>
                   --gtest_filter=FloatingWindows.ToastHoldsAllOfItsText:FloatingWindows.TheFirstToastIsReadOnABusyMachine)
  set_tests_properties(floating_windows_large_text_tests PROPERTIES TIMEOUT 180
                       ENVIRONMENT "TZ=Europe/Berlin;GDK_DPI_SCALE=2")
endif()

if(QUORVEL_BUILD_GUI)
  # The desktop's shortcut portal, as a fake on a D-Bus bus the test starts.
  add_executable(portal_shortcuts_tests ${CMAKE_CURRENT_LIST_DIR}/portal_shortcuts_test.cpp)
  target_link_libraries(portal_shortcuts_tests PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,quorvel_host_adapter,quorvel_page_assets>" GTest::gtest_main)
  target_include_directories(portal_shortcuts_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(portal_shortcuts_tests PRIVATE ${QUORVEL_WARNINGS})
  gtest_discover_tests(portal_shortcuts_tests DISCOVERY_TIMEOUT 60 PROPERTIES ${QUORVEL_TEST_PROPERTIES})
endif()

if(QUORVEL_BUILD_GUI)
  # The remote-desktop portal's keyboard, against a fake portal on a D-Bus bus
  # the test starts.
  add_executable(portal_keyboard_tests ${CMAKE_CURRENT_LIST_DIR}/portal_keyboard_test.cpp)
  target_link_libraries(portal_keyboard_tests PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,quorvel_host_adapter,quorvel_page_assets>" GTest::gtest_main)
  target_include_directories(portal_keyboard_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(portal_keyboard_tests PRIVATE ${QUORVEL_WARNINGS})
  gtest_discover_tests(portal_keyboard_tests DISCOVERY_TIMEOUT 60 PROPERTIES ${QUORVEL_TEST_PROPERTIES})
endif()

if(QUORVEL_BUILD_GUI)
  # The same keyboard on a real KDE Wayland desktop: a session of its own
  # (network, mounts, D-Bus), as KWin and the portal need it.
  add_executable(portal_keyboard_kwin_tests ${CMAKE_CURRENT_LIST_DIR}/portal_keyboard_kwin_test.cpp)
  target_link_libraries(portal_keyboard_kwin_tests PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,quorvel_host_adapter,quorvel_page_assets>" GTest::gtest_main)
  target_include_directories(portal_keyboard_kwin_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(portal_keyboard_kwin_tests PRIVATE ${QUORVEL_WARNINGS})
  target_compile_definitions(portal_keyboard_kwin_tests PRIVATE
    QUORVEL_FIELD_WINDOW="$<TARGET_FILE:quorvel_field_window>")
  add_dependencies(portal_keyboard_kwin_tests quorvel_field_window)
  add_test(NAME portal_keyboard_kwin_tests
           COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/in_private_session.sh
                   $<TARGET_FILE:portal_keyboard_kwin_tests>)
  set_tests_properties(portal_keyboard_kwin_tests PROPERTIES TIMEOUT 240 ENVIRONMENT "TZ=Europe/Berlin")
endif()

if(QUORVEL_BUILD_GUI)
  # What the install puts in the prefix, read with readelf as a
  # distribution's checks read it.
  # The sanitizers' builds and unoptimised ones have no checked calls.
  if(QUORVEL_FORTIFY)
    set(QUORVEL_CHECKED_CALLS --checked-calls)
  endif()
  add_test(NAME hardened_binaries
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/hardened_binaries.sh ${QUORVEL_CHECKED_CALLS}
                   $<TARGET_FILE:quorvel> $<TARGET_FILE:quorvel-app> $<TARGET_FILE:quorvel-update-helper>)
endif()
