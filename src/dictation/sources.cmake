target_sources(quorvel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/keycode_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overlay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overlay_anchor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overlay_capsule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overlay_shortcuts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ptt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ptt_mac.cpp)
