# The PulseAudio adapter of the audio device layer. Its objects go into the
# desktop adapter (with make_default_host) and into the test that drives a
# private sound server; the core never sees a PulseAudio header.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET GLOBAL libpulse)

add_library(quorvel_audio_pulse OBJECT ${CMAKE_CURRENT_LIST_DIR}/pulse_host.cpp)
target_include_directories(quorvel_audio_pulse PRIVATE $<TARGET_PROPERTY:quorvel_core,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(quorvel_audio_pulse PUBLIC fmt::fmt PkgConfig::PULSE)
target_compile_options(quorvel_audio_pulse PRIVATE ${QUORVEL_WARNINGS})
