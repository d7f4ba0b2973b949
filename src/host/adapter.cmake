# The desktop adapter linked into the executable.
add_library(quorvel_host_adapter STATIC ${CMAKE_CURRENT_LIST_DIR}/headless/headless_host.cpp)
target_link_libraries(quorvel_host_adapter PUBLIC quorvel_core)
target_compile_options(quorvel_host_adapter PRIVATE ${QUORVEL_WARNINGS})

add_executable(quorvel ${CMAKE_CURRENT_LIST_DIR}/../main.cpp)
# The core calls host::make_builder, which the adapter defines.
target_link_libraries(quorvel PRIVATE "$<LINK_GROUP:RESCAN,quorvel_core,quorvel_host_adapter>")
