target_sources(quorvel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/user_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history.cpp)
