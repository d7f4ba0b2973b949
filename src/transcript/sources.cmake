target_sources(quorvel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/polish.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preview.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preview_focus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preview_paste.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preview_pipeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preview_polish.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preview_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/selection.cpp)
