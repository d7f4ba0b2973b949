target_sources(quorvel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/live_stt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soniox_rt.cpp)
# The live-recognition WebSocket client: Beast over OpenSSL.
target_link_libraries(quorvel_core PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto)
