if(QUORVEL_BUILD_GUI)
  # How long a second launch takes to hand its arguments to the running one.
  add_executable(hand_over_bench ${CMAKE_CURRENT_LIST_DIR}/hand_over_bench.cpp)
  target_link_libraries(hand_over_bench PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,quorvel_host_adapter,quorvel_page_assets>" benchmark::benchmark)
  target_compile_options(hand_over_bench PRIVATE ${QUORVEL_WARNINGS})
  target_compile_definitions(hand_over_bench PRIVATE QUORVEL_EXECUTABLE="$<TARGET_FILE:quorvel>")
  add_dependencies(hand_over_bench quorvel)
endif()

if(QUORVEL_BUILD_GUI)
  # A window with nothing in it but a web view: the yardstick at rest.
  pkg_check_modules(BARE_WEBVIEW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_executable(bare_webview ${CMAKE_CURRENT_LIST_DIR}/bare_webview.cpp)
  target_link_libraries(bare_webview PRIVATE PkgConfig::BARE_WEBVIEW)
  target_compile_options(bare_webview PRIVATE ${QUORVEL_WARNINGS})
  # The recording's yardsticks: the capsule page alone in a capsule-sized web
  # view, and the same look drawn natively with cairo.
  add_executable(bare_capsule ${CMAKE_CURRENT_LIST_DIR}/bare_capsule.cpp)
  target_link_libraries(bare_capsule PRIVATE PkgConfig::BARE_WEBVIEW)
  target_compile_options(bare_capsule PRIVATE ${QUORVEL_WARNINGS})
  add_executable(native_capsule ${CMAKE_CURRENT_LIST_DIR}/native_capsule.cpp)
  target_link_libraries(native_capsule PRIVATE PkgConfig::BARE_WEBVIEW m)
  target_compile_options(native_capsule PRIVATE ${QUORVEL_WARNINGS})
endif()

if(QUORVEL_BUILD_GUI AND TARGET test_support)
  # The executable beside that window at rest, and during a recording on the
  # end-to-end test's fakes (so it needs the test suite), run by hand.
  if(NOT TARGET PkgConfig::CPP_HTTPLIB)
    pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  endif()
  add_executable(rest_bench ${CMAKE_CURRENT_LIST_DIR}/rest_bench.cpp $<TARGET_OBJECTS:quorvel_audio_pulse>)
  # The capsule's drawn frames are counted with the X damage extension.
  pkg_check_modules(REST_BENCH_X REQUIRED IMPORTED_TARGET x11 xdamage)
  target_link_libraries(rest_bench PRIVATE "$<LINK_GROUP:RESCAN,quorvel_core,test_support>" PkgConfig::PULSE
                        PkgConfig::CPP_HTTPLIB PkgConfig::REST_BENCH_X)
  target_compile_options(rest_bench PRIVATE ${QUORVEL_WARNINGS})
  target_compile_definitions(rest_bench PRIVATE QUORVEL_EXECUTABLE="$<TARGET_FILE:quorvel>"
                                                BARE_WEBVIEW="$<TARGET_FILE:bare_webview>"
                                                BARE_CAPSULE="$<TARGET_FILE:bare_capsule>"
                                                NATIVE_CAPSULE="$<TARGET_FILE:native_capsule>"
                                                QUORVEL_PAGE_DIST="${CMAKE_BINARY_DIR}/web/dist")
  add_dependencies(rest_bench quorvel quorvel-app bare_webview bare_capsule native_capsule)
endif()

if(QUORVEL_BUILD_GUI AND TARGET test_support)
  # The settings window's first opening, from a second launch until its first
  # page is interactive, read through the accessibility bus; run by hand.
  if(NOT TARGET PkgConfig::CPP_HTTPLIB)
    pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  endif()
  pkg_check_modules(FIRST_OPEN_BENCH REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0 glib-2.0)
  add_executable(first_open_bench ${CMAKE_CURRENT_LIST_DIR}/first_open_bench.cpp
                                  $<TARGET_OBJECTS:quorvel_audio_pulse>)
  target_link_libraries(first_open_bench PRIVATE "$<LINK_GROUP:RESCAN,quorvel_core,test_support>" PkgConfig::PULSE
                        PkgConfig::CPP_HTTPLIB PkgConfig::FIRST_OPEN_BENCH)
  target_compile_options(first_open_bench PRIVATE ${QUORVEL_WARNINGS})
  target_compile_definitions(first_open_bench PRIVATE QUORVEL_EXECUTABLE="$<TARGET_FILE:quorvel>")
  add_dependencies(first_open_bench quorvel quorvel-app)
endif()

if(QUORVEL_BUILD_GUI AND TARGET test_support)
  # Hundreds of dictations in one process, the memory read as they go; run by hand.
  add_executable(soak_bench ${CMAKE_CURRENT_LIST_DIR}/soak_bench.cpp $<TARGET_OBJECTS:quorvel_audio_pulse>)
  target_link_libraries(soak_bench PRIVATE "$<LINK_GROUP:RESCAN,quorvel_core,test_support>" PkgConfig::PULSE
                        PkgConfig::CPP_HTTPLIB)
  target_compile_options(soak_bench PRIVATE ${QUORVEL_WARNINGS})
  target_compile_definitions(soak_bench PRIVATE QUORVEL_EXECUTABLE="$<TARGET_FILE:quorvel>"
                                                QUORVEL_FIELD_WINDOW="$<TARGET_FILE:quorvel_field_window>")
  add_dependencies(soak_bench quorvel quorvel-app quorvel_field_window)
endif()
