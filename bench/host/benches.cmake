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
endif()

if(QUORVEL_BUILD_GUI AND TARGET test_support)
  # The executable beside that window at rest, and during a recording on the
  # end-to-end test's fakes (so it needs the test suite), run by hand.
  if(NOT TARGET PkgConfig::CPP_HTTPLIB)
    pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  endif()
  add_executable(rest_bench ${CMAKE_CURRENT_LIST_DIR}/rest_bench.cpp $<TARGET_OBJECTS:quorvel_audio_pulse>)
  target_link_libraries(rest_bench PRIVATE "$<LINK_GROUP:RESCAN,quorvel_core,test_support>" PkgConfig::PULSE
                        PkgConfig::CPP_HTTPLIB)
  target_compile_options(rest_bench PRIVATE ${QUORVEL_WARNINGS})
  target_compile_definitions(rest_bench PRIVATE QUORVEL_EXECUTABLE="$<TARGET_FILE:quorvel>"
                                                BARE_WEBVIEW="$<TARGET_FILE:bare_webview>")
  add_dependencies(rest_bench quorvel quorvel-app bare_webview)
endif()
