if(QUORVEL_BUILD_GUI)
  # The GTK scenario runs in one process: GTK's loop owns its main thread.
  add_executable(gtk_host_tests ${CMAKE_CURRENT_LIST_DIR}/gtk_host_test.cpp)
  pkg_check_modules(XTEST REQUIRED IMPORTED_TARGET xtst xext)
  target_link_libraries(gtk_host_tests PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,quorvel_host_adapter,quorvel_page_assets>" PkgConfig::XTEST GTest::gtest)
  target_compile_options(gtk_host_tests PRIVATE ${QUORVEL_WARNINGS})
  add_test(NAME gtk_host_tests COMMAND gtk_host_tests)
  set_tests_properties(gtk_host_tests PROPERTIES TIMEOUT 120 ENVIRONMENT "TZ=Europe/Berlin")

  # The real executable: first line, set-up, its loop, and a second launch.
  quorvel_add_test(executable_tests ${CMAKE_CURRENT_LIST_DIR}/executable_test.cpp)
  target_compile_definitions(executable_tests PRIVATE QUORVEL_EXECUTABLE="$<TARGET_FILE:quorvel>")
  add_dependencies(executable_tests quorvel)
  pkg_check_modules(X11_CLIENT REQUIRED IMPORTED_TARGET x11)
  target_link_libraries(executable_tests PRIVATE PkgConfig::X11_CLIENT)
endif()
