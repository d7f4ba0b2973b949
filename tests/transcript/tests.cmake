quorvel_add_test(transcript_tests
  ${CMAKE_CURRENT_LIST_DIR}/language_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live_road_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/paste_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp)
if(NOT TARGET PkgConfig::CPP_HTTPLIB)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_link_libraries(transcript_tests PRIVATE PkgConfig::CPP_HTTPLIB)
if(QUORVEL_BUILD_GUI)
  # The paste target of the desktop tests: one window with a text field.
  pkg_check_modules(FIELD_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  add_executable(quorvel_field_window ${CMAKE_CURRENT_LIST_DIR}/field_window.cpp)
  target_link_libraries(quorvel_field_window PRIVATE PkgConfig::FIELD_GTK)
  target_compile_options(quorvel_field_window PRIVATE ${QUORVEL_WARNINGS})
  add_executable(quorvel_clipboard_owner ${CMAKE_CURRENT_LIST_DIR}/clipboard_owner.cpp)
  target_link_libraries(quorvel_clipboard_owner PRIVATE PkgConfig::FIELD_GTK)
  target_compile_options(quorvel_clipboard_owner PRIVATE ${QUORVEL_WARNINGS})

  # GTK's loop owns the main thread, so the program runs as one ctest case.
  add_executable(linux_desktop_tests ${CMAKE_CURRENT_LIST_DIR}/linux_desktop_test.cpp)
  target_link_libraries(linux_desktop_tests PRIVATE PkgConfig::CPP_HTTPLIB
    "$<LINK_GROUP:RESCAN,quorvel_core,test_support,quorvel_host_adapter,quorvel_page_assets>" GTest::gtest)
  target_compile_options(linux_desktop_tests PRIVATE ${QUORVEL_WARNINGS})
  target_compile_definitions(linux_desktop_tests PRIVATE
    QUORVEL_FIELD_WINDOW="$<TARGET_FILE:quorvel_field_window>"
    QUORVEL_CLIPBOARD_OWNER="$<TARGET_FILE:quorvel_clipboard_owner>")
  add_dependencies(linux_desktop_tests quorvel_field_window quorvel_clipboard_owner)
  # Its own X server and D-Bus session: focus, the clipboard and the
  # accessibility bus are shared by everything on a display.
  find_program(XVFB_RUN xvfb-run REQUIRED)
  add_test(NAME linux_desktop_tests
           COMMAND ${XVFB_RUN} -a -n 140 -s "-screen 0 1280x800x24" ${QUORVEL_X11_SESSION_BUS} -- $<TARGET_FILE:linux_desktop_tests>)
  # Real terminals and a 25 MB picture: on a busy machine the whole program
  # takes several times its two minutes on a quiet one.
  set_tests_properties(linux_desktop_tests PROPERTIES TIMEOUT 420 ENVIRONMENT "TZ=Europe/Berlin")

  # Real terminals, editors, a browser and a clipboard manager as paste
  # targets, on an X server of their own beside the program above.
  add_executable(linux_target_tests ${CMAKE_CURRENT_LIST_DIR}/linux_targets_test.cpp)
  target_link_libraries(linux_target_tests PRIVATE PkgConfig::CPP_HTTPLIB
    "$<LINK_GROUP:RESCAN,quorvel_core,test_support,quorvel_host_adapter,quorvel_page_assets>" GTest::gtest)
  target_compile_options(linux_target_tests PRIVATE ${QUORVEL_WARNINGS})
  target_compile_definitions(linux_target_tests PRIVATE
    QUORVEL_FIELD_WINDOW="$<TARGET_FILE:quorvel_field_window>"
    QUORVEL_CLIPBOARD_OWNER="$<TARGET_FILE:quorvel_clipboard_owner>")
  add_dependencies(linux_target_tests quorvel_field_window quorvel_clipboard_owner)
  add_test(NAME linux_target_tests
           COMMAND ${XVFB_RUN} -a -n 145 -s "-screen 0 1280x800x24" ${QUORVEL_X11_SESSION_BUS} -- $<TARGET_FILE:linux_target_tests>)
  set_tests_properties(linux_target_tests PROPERTIES TIMEOUT 420 ENVIRONMENT "TZ=Europe/Berlin")
endif()
