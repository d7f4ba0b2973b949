target_sources(quorvel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_reporting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_sender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/leftovers.cpp)
