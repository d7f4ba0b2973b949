add_executable(audio_chain_bench ${CMAKE_CURRENT_LIST_DIR}/audio_chain_bench.cpp)
target_link_libraries(audio_chain_bench PRIVATE "$<LINK_GROUP:RESCAN,quorvel_core>" benchmark::benchmark)
target_compile_options(audio_chain_bench PRIVATE ${QUORVEL_WARNINGS})
