find_package(OpenSSL 3 REQUIRED)
target_sources(quorvel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/updater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/release.cpp
  ${CMAKE_CURRENT_LIST_DIR}/version.cpp
  ${CMAKE_CURRENT_LIST_DIR}/minisign.cpp)
target_link_libraries(quorvel_core PUBLIC OpenSSL::Crypto)
# The installer of the desktop the program is built for.
include(${CMAKE_CURRENT_LIST_DIR}/linux/sources.cmake)
