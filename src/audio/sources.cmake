pkg_check_modules(AUDIO_LIBS REQUIRED IMPORTED_TARGET soxr speexdsp sndfile)

target_sources(quorvel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_clip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live_stt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soniox_rt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sounds.cpp)
target_link_libraries(quorvel_core PUBLIC PkgConfig::AUDIO_LIBS)
# The live-recognition WebSocket client: Beast over OpenSSL.
target_link_libraries(quorvel_core PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto)
