pkg_check_modules(AUDIO_LIBS REQUIRED IMPORTED_TARGET soxr speexdsp sndfile)

target_sources(quorvel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_clip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sounds.cpp)
target_link_libraries(quorvel_core PUBLIC PkgConfig::AUDIO_LIBS)
