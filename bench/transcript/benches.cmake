# Stop-to-paste on both roads. It drives the pipeline with the tests' fakes
# (desktop, microphone, backend, live provider), so it needs the test suite.
if(TARGET test_support)
  if(NOT TARGET PkgConfig::CPP_HTTPLIB)
    pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  endif()
  add_executable(stop_to_paste_bench ${CMAKE_CURRENT_LIST_DIR}/stop_to_paste_bench.cpp)
  target_link_libraries(stop_to_paste_bench PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,test_support>" PkgConfig::CPP_HTTPLIB benchmark::benchmark)
  target_compile_options(stop_to_paste_bench PRIVATE ${QUORVEL_WARNINGS})
endif()
