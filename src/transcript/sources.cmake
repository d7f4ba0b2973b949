target_sources(quorvel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/preview.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preview_focus.cpp)
