target_sources(quorvel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live_stt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sounds.cpp)
