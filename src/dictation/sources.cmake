target_sources(quorvel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/overlay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ptt.cpp)
