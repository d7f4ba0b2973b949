target_sources(quorvel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/api_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth_signin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zenuk_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_prefs.cpp)
