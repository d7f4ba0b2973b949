add_executable(audio_chain_bench ${CMAKE_CURRENT_LIST_DIR}/audio_chain_bench.cpp)
target_link_libraries(audio_chain_bench PRIVATE "$<LINK_GROUP:RESCAN,quorvel_core>" benchmark::benchmark)
target_compile_options(audio_chain_bench PRIVATE ${QUORVEL_WARNINGS})

add_executable(capture_sink_bench ${CMAKE_CURRENT_LIST_DIR}/capture_sink_bench.cpp)
target_link_libraries(capture_sink_bench PRIVATE "$<LINK_GROUP:RESCAN,quorvel_core>" benchmark::benchmark_main)
target_compile_options(capture_sink_bench PRIVATE ${QUORVEL_WARNINGS})

add_executable(provider_message_bench ${CMAKE_CURRENT_LIST_DIR}/provider_message_bench.cpp)
target_link_libraries(provider_message_bench PRIVATE "$<LINK_GROUP:RESCAN,quorvel_core>" benchmark::benchmark_main)
target_compile_options(provider_message_bench PRIVATE ${QUORVEL_WARNINGS})

# A cancel and a cue's cut-off on the tests' fake device layer (so it needs
# the test suite).
if(TARGET test_support)
  add_executable(capture_release_bench ${CMAKE_CURRENT_LIST_DIR}/capture_release_bench.cpp)
  target_link_libraries(capture_release_bench PRIVATE "$<LINK_GROUP:RESCAN,quorvel_core,test_support>"
                        benchmark::benchmark_main)
  target_compile_options(capture_release_bench PRIVATE ${QUORVEL_WARNINGS})
endif()
