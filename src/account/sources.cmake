target_sources(quorvel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/api_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zenuk_api.cpp)
