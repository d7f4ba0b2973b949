find_package(LibArchive REQUIRED)
target_sources(quorvel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/linux_installer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/package.cpp)
target_link_libraries(quorvel_core PUBLIC LibArchive::LibArchive)
