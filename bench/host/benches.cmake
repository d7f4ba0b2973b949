if(QUORVEL_BUILD_GUI)
  # How long a second launch takes to hand its arguments to the running one.
  add_executable(hand_over_bench ${CMAKE_CURRENT_LIST_DIR}/hand_over_bench.cpp)
  target_link_libraries(hand_over_bench PRIVATE
    "$<LINK_GROUP:RESCAN,quorvel_core,quorvel_host_adapter,quorvel_page_assets>" benchmark::benchmark)
  target_compile_options(hand_over_bench PRIVATE ${QUORVEL_WARNINGS})
  target_compile_definitions(hand_over_bench PRIVATE QUORVEL_EXECUTABLE="$<TARGET_FILE:quorvel>")
  add_dependencies(hand_over_bench quorvel)
endif()
