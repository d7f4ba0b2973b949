quorvel_add_bench(json_read_bench ${CMAKE_CURRENT_LIST_DIR}/json_read_bench.cpp)
